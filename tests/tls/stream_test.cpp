// tls::Stream over loopback: handshakes (also against asio::ssl::stream),
// large transfers in both directions at once with their content checked,
// the ends of a connection, certificates that must fail, and a hostile peer.
#include "tls/stream.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tls/tls.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What Beast's HTTP reads and asio::async_write ask of a stream.
static_assert(boost::beast::is_async_stream<tls::Stream>::value);

using ContextPtr = std::shared_ptr<asio::ssl::context>;

// Server and client contexts from the built-in material; the client trusts
// roots (the built-in root when not given). maxVersion 0: TLS 1.3.
struct Contexts {
  ContextPtr server, client;
};
Contexts makeContexts(uint16_t maxVersion = 0, std::optional<crypto::CertPool> roots = std::nullopt) {
  crypto::TLSConfig sc = crypto::SelfSignedConfig();
  sc.NextProtos = {"http/1.1"};
  sc.MaxVersion = maxVersion;
  crypto::TLSConfig cc = crypto::SelfSignedConfig();
  cc.NextProtos = {"http/1.1"};
  cc.MaxVersion = maxVersion;
  cc.ServerName = "localhost";  // each connection names its own with SetServerName
  if (roots) cc.RootCAs = std::move(roots);
  auto s = crypto::NewServerContext(sc);
  auto c = crypto::NewClientContext(cc);
  if (!s.ok() || !c.ok()) {
    ADD_FAILURE() << "contexts: " << (s.ok() ? c.error() : s.error()).Message();
    return {};
  }
  return {*s, *c};
}

// A connected pair of loopback sockets.
std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

// Runs the coroutines together on io until every one has ended; an
// exception in one fails the test. The bound only keeps a hang from
// blocking the suite.
void runAll(asio::io_context& io, std::vector<std::function<asio::awaitable<void>()>> tasks) {
  io.restart();
  int left = static_cast<int>(tasks.size());
  for (auto& t : tasks) {
    asio::co_spawn(io, t(), [&](std::exception_ptr e) {
      --left;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "coroutine failed: " << x.what();
      }
    });
  }
  io.run_for(std::chrono::seconds(60));
  EXPECT_EQ(left, 0) << "coroutines still running";
}

// Our streams at both ends of one connection.
struct Pair {
  Pair(asio::io_context& io, const Contexts& ctx, const char* serverName = "localhost")
      : sockets(connectedPair(io)),
        client(sockets.first, *ctx.client),
        server(sockets.second, *ctx.server) {
    EXPECT_FALSE(crypto::SetServerName(client.native_handle(), serverName));
  }
  std::pair<tcp::socket, tcp::socket> sockets;
  tls::Stream client, server;
};

asio::awaitable<void> handshakeBoth(Pair& p, error_code& cec, error_code& sec) {
  auto clientSide = [&]() -> asio::awaitable<void> {
    std::tie(cec) = co_await p.client.async_handshake(tls::Stream::client, kTuple);
  };
  auto serverSide = [&]() -> asio::awaitable<void> {
    std::tie(sec) = co_await p.server.async_handshake(tls::Stream::server, kTuple);
  };
  co_await (clientSide() && serverSide());
}

// The byte at position pos of the stream seeded with seed: a loss, a
// duplicate or a swap anywhere changes what the reader sees.
unsigned char patternAt(uint64_t pos, uint32_t seed) {
  uint64_t x = (pos + seed) * 0x9E3779B97F4A7C15ull;
  return static_cast<unsigned char>(x >> 56);
}

// Writes total bytes of the pattern in pieces of random sizes (from one
// byte to more than one write of the stream takes); in TLS 1.3 it asks
// the peer for a key update now and then, so that the peer's reads write
// records while its own writes are under way.
asio::awaitable<void> writePattern(tls::Stream& s, uint64_t total, uint32_t seed, bool keyUpdates) {
  static constexpr size_t kSizes[] = {1, 100, 16383, 16384, 16385, 70000, 256 * 1024, 256 * 1024 + 1, 1 << 20};
  std::mt19937 rng(seed);
  std::vector<char> buf(1 << 20);
  uint64_t pos = 0;
  for (int i = 0; pos < total; i++) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kSizes[rng() % std::size(kSizes)], total - pos));
    for (size_t k = 0; k < n; k++) buf[k] = static_cast<char>(patternAt(pos + k, seed));
    if (keyUpdates && i % 3 == 0) {
      EXPECT_EQ(SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    }
    // The piece as a sequence of up to three buffers, cut anywhere.
    size_t cut1 = rng() % (n + 1), cut2 = rng() % (n + 1);
    if (cut1 > cut2) std::swap(cut1, cut2);
    std::array<asio::const_buffer, 3> seq{asio::buffer(buf.data(), cut1), asio::buffer(buf.data() + cut1, cut2 - cut1),
                                          asio::buffer(buf.data() + cut2, n - cut2)};
    // Every other write offers the stream all of it at once (many batches
    // of records in one operation), the others asio's 64 KiB at a time.
    error_code ec;
    size_t m = 0;
    if (i % 2) {
      std::tie(ec, m) = co_await asio::async_write(s, seq, tls::TransferAll(), kTuple);
    } else {
      std::tie(ec, m) = co_await asio::async_write(s, seq, kTuple);
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(m, n);
    if (ec) co_return;
    pos += n;
  }
}

// Reads exactly total bytes with buffers of random sizes and checks each.
asio::awaitable<void> readPattern(tls::Stream& s, uint64_t total, uint32_t seed) {
  static constexpr size_t kSizes[] = {1, 7, 4096, 16384, 65536, 256 * 1024, 300000};
  std::mt19937 rng(seed ^ 0x5bd1e995u);
  std::vector<char> buf(300000);
  uint64_t pos = 0;
  while (pos < total) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kSizes[rng() % std::size(kSizes)], total - pos));
    // Two buffers, the first of them possibly empty.
    size_t cut = rng() % (want + 1);
    std::array<asio::mutable_buffer, 2> seq{asio::buffer(buf.data(), cut), asio::buffer(buf.data() + cut, want - cut)};
    auto [ec, n] = co_await s.async_read_some(seq, kTuple);
    if (ec) {
      ADD_FAILURE() << "read at " << pos << " of " << total << ": " << ec.message();
      co_return;
    }
    for (size_t k = 0; k < n; k++) {
      if (static_cast<unsigned char>(buf[k]) != patternAt(pos + k, seed)) {
        ADD_FAILURE() << "byte " << pos + k << " differs";
        co_return;
      }
    }
    pos += n;
  }
}

// Reads until the stream ends and returns how it ended, with the count of
// bytes read before.
asio::awaitable<std::pair<error_code, uint64_t>> readToEnd(tls::Stream& s) {
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    total += n;
    if (ec) co_return std::pair{ec, total};
  }
}

// ---- handshakes

// Our stream against itself and against asio::ssl::stream in either role:
// version, suite and ALPN come out the same at both ends.
TEST(TLSStream, HandshakeWithEitherImplementation) {
  struct Case {
    const char* name;
    bool ourClient, ourServer;
    uint16_t maxVersion;
  };
  const Case cases[] = {
      {"ours both ends, TLS 1.3", true, true, 0},
      {"ours both ends, TLS 1.2", true, true, crypto::VersionTLS12},
      {"our client, asio server", true, false, 0},
      {"asio client, our server", false, true, 0},
      {"asio client, our server, TLS 1.2", false, true, crypto::VersionTLS12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Contexts ctx = makeContexts(c.maxVersion);
    auto [cs, ss] = connectedPair(io);
    std::optional<tls::Stream> ourC, ourS;
    std::optional<asio::ssl::stream<tcp::socket&>> asioC, asioS;
    SSL* cssl;
    SSL* sssl;
    if (c.ourClient) cssl = ourC.emplace(cs, *ctx.client).native_handle();
    else cssl = asioC.emplace(cs, *ctx.client).native_handle();
    if (c.ourServer) sssl = ourS.emplace(ss, *ctx.server).native_handle();
    else sssl = asioS.emplace(ss, *ctx.server).native_handle();
    ASSERT_FALSE(crypto::SetServerName(cssl, "localhost"));
    error_code cec = asio::error::would_block, sec = asio::error::would_block;
    std::string got = "-", want = "ping from the client";
    runAll(io, {[&]() -> asio::awaitable<void> {
                  if (ourC) {
                    std::tie(cec) = co_await ourC->async_handshake(tls::Stream::client, kTuple);
                    if (!cec) co_await asio::async_write(*ourC, asio::buffer(want), kTuple);
                  } else {
                    std::tie(cec) = co_await asioC->async_handshake(asio::ssl::stream_base::client, kTuple);
                    if (!cec) co_await asio::async_write(*asioC, asio::buffer(want), kTuple);
                  }
                },
                [&]() -> asio::awaitable<void> {
                  got.assign(want.size(), '\0');
                  if (ourS) {
                    std::tie(sec) = co_await ourS->async_handshake(tls::Stream::server, kTuple);
                    if (!sec) co_await asio::async_read(*ourS, asio::buffer(got), kTuple);
                  } else {
                    std::tie(sec) = co_await asioS->async_handshake(asio::ssl::stream_base::server, kTuple);
                    if (!sec) co_await asio::async_read(*asioS, asio::buffer(got), kTuple);
                  }
                }});
    ASSERT_FALSE(cec) << cec.message();
    ASSERT_FALSE(sec) << sec.message();
    EXPECT_EQ(got, want);
    auto cf = crypto::FactsOf(cssl), sf = crypto::FactsOf(sssl);
    EXPECT_EQ(cf.version, c.maxVersion ? c.maxVersion : crypto::VersionTLS13);
    EXPECT_EQ(cf.version, sf.version);
    EXPECT_EQ(cf.cipherSuite, sf.cipherSuite);
    EXPECT_EQ(cf.alpn, "http/1.1");
    EXPECT_EQ(sf.alpn, "http/1.1");
  }
}

TEST(TLSStream, UntrustedCertificateFailsBothEnds) {
  struct Case {
    const char* name;
    const char* serverName;
    bool emptyRoots;
    long verify;
  };
  const Case cases[] = {
      {"other name", "example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"other address", "127.0.0.2", false, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"unknown root", "localhost", true, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p(io, makeContexts(0, c.emptyRoots ? std::optional(crypto::CertPool()) : std::nullopt), c.serverName);
    error_code cec, sec;
    runAll(io, {[&]() -> asio::awaitable<void> { co_await handshakeBoth(p, cec, sec); }});
    EXPECT_EQ(cec.category(), asio::error::get_ssl_category()) << cec.message();
    EXPECT_EQ(SSL_get_verify_result(p.client.native_handle()), c.verify);
    // The client's alert ends the server's handshake too.
    EXPECT_EQ(sec.category(), asio::error::get_ssl_category()) << sec.message();
  }
}

// ---- transfers

// Both ends write and read several megabytes at the same time, in pieces
// of every size around the record and buffer sizes, cut into sequences of
// buffers; with TLS 1.3 key updates, reads write records while writes are
// waiting for the kernel. Then close_notify each way: both ends read eof,
// not a truncation.
TEST(TLSStream, LargeTransfersBothWaysAtOnce) {
  struct Case {
    const char* name;
    uint16_t maxVersion;
    uint64_t up, down;
    bool keyUpdates;
  };
  const Case cases[] = {
      {"TLS 1.3 with key updates", 0, 6'000'017, 5'000'011, true},
      {"TLS 1.2", crypto::VersionTLS12, 4'194'304, 7'000'003, false},
      {"one way only", 0, 9'999'991, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p(io, makeContexts(c.maxVersion));
    error_code cec, sec;
    runAll(io, {[&]() -> asio::awaitable<void> { co_await handshakeBoth(p, cec, sec); }});
    ASSERT_FALSE(cec) << cec.message();
    ASSERT_FALSE(sec) << sec.message();
    std::pair<error_code, uint64_t> clientEnd, serverEnd;
    runAll(io, {
                   [&]() -> asio::awaitable<void> {
                     co_await writePattern(p.client, c.up, 1, c.keyUpdates);
                     auto [ec] = co_await p.client.async_shutdown(kTuple);
                     EXPECT_FALSE(ec) << ec.message();
                   },
                   [&]() -> asio::awaitable<void> {
                     co_await readPattern(p.server, c.up, 1);
                     serverEnd = co_await readToEnd(p.server);
                   },
                   [&]() -> asio::awaitable<void> {
                     co_await writePattern(p.server, c.down, 2, c.keyUpdates);
                     auto [ec] = co_await p.server.async_shutdown(kTuple);
                     EXPECT_FALSE(ec) << ec.message();
                   },
                   [&]() -> asio::awaitable<void> {
                     co_await readPattern(p.client, c.down, 2);
                     clientEnd = co_await readToEnd(p.client);
                   },
               });
    EXPECT_EQ(serverEnd.first, asio::error::eof) << serverEnd.first.message();
    EXPECT_EQ(serverEnd.second, 0u);
    EXPECT_EQ(clientEnd.first, asio::error::eof) << clientEnd.first.message();
    EXPECT_EQ(clientEnd.second, 0u);
  }
}

// How the peer ends the connection decides the error after the last byte.
TEST(TLSStream, EndOfStreamWithAndWithoutCloseNotify) {
  struct Case {
    const char* name;
    bool closeNotify;
    bool closeSocket;
    error_code want;
  };
  const Case cases[] = {
      {"close_notify, then the socket closed", true, true, asio::error::eof},
      {"close_notify, socket left open", true, false, asio::error::eof},
      {"socket closed without close_notify", false, true, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p(io, makeContexts());
    error_code cec, sec;
    std::pair<error_code, uint64_t> end;
    runAll(io, {[&]() -> asio::awaitable<void> {
                  co_await handshakeBoth(p, cec, sec);
                  if (cec || sec) co_return;
                  std::string data(100'000, 'x');
                  co_await asio::async_write(p.server, asio::buffer(data), kTuple);
                  if (c.closeNotify) co_await p.server.async_shutdown(kTuple);
                  if (c.closeSocket) p.server.next_layer().close();
                  end = co_await readToEnd(p.client);
                  // A read after the end reports the same end again.
                  std::array<char, 16> more;
                  auto [again, n] = co_await p.client.async_read_some(asio::buffer(more), kTuple);
                  EXPECT_EQ(again, c.want) << again.message();
                }});
    ASSERT_FALSE(cec || sec);
    EXPECT_EQ(end.first, c.want) << end.first.message();
    EXPECT_EQ(end.second, 100'000u);
  }
}

// A read given up while it waits (as `||` does) leaves the stream usable.
TEST(TLSStream, CancelledReadLeavesStreamUsable) {
  asio::io_context io;
  Pair p(io, makeContexts());
  std::string got;
  runAll(io, {[&]() -> asio::awaitable<void> {
    error_code cec, sec;
    co_await handshakeBoth(p, cec, sec);
    if (cec || sec) co_return;
    std::array<char, 64> buf;
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    auto r = co_await (p.client.async_read_some(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
    EXPECT_EQ(r.index(), 1u);
    co_await asio::async_write(p.server, asio::buffer(std::string("after")), kTuple);
    auto [ec, n] = co_await p.client.async_read_some(asio::buffer(buf), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    got.assign(buf.data(), n);
  }});
  EXPECT_EQ(got, "after");
}

// ---- a hostile peer

// Bytes that are not TLS from a peer fail the operation with an OpenSSL
// error; a record header announcing more than a record may hold fails at
// once, without waiting for the bytes it announces.
TEST(TLSStream, GarbageFromPeerFailsTheOperation) {
  struct Case {
    const char* name;
    bool afterHandshake;
    std::string bytes;
  };
  std::string noise(2000, '\0');
  std::mt19937 rng(7);
  for (auto& ch : noise) ch = static_cast<char>(rng());
  const Case cases[] = {
      {"plain HTTP instead of a hello", false, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"handshake record too long", false, std::string("\x16\x03\x01\xff\xff", 5) + "abc"},
      {"noise instead of records", true, noise},
      {"application record too long", true, std::string("\x17\x03\x03\xff\xff", 5) + "abc"},
      {"record with a forged tag", true, std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p(io, makeContexts());
    error_code result;
    runAll(io, {[&]() -> asio::awaitable<void> {
      if (c.afterHandshake) {
        error_code cec, sec;
        co_await handshakeBoth(p, cec, sec);
        EXPECT_FALSE(cec || sec);
        // Written past the client's TLS, straight on its socket; the
        // socket stays open, so a stream waiting for more would hang.
        co_await asio::async_write(p.client.next_layer(), asio::buffer(c.bytes), kTuple);
        std::array<char, 1024> buf;
        auto [ec, n] = co_await p.server.async_read_some(asio::buffer(buf), kTuple);
        result = ec;
      } else {
        co_await asio::async_write(p.sockets.first, asio::buffer(c.bytes), kTuple);
        std::tie(result) = co_await p.server.async_handshake(tls::Stream::server, kTuple);
      }
    }});
    EXPECT_EQ(result.category(), asio::error::get_ssl_category()) << result.message();
    // The stream stays failed: the next read and a write say so.
    if (c.afterHandshake) {
      error_code rec, wec;
      runAll(io, {[&]() -> asio::awaitable<void> {
        std::array<char, 16> buf;
        std::tie(rec, std::ignore) = co_await p.server.async_read_some(asio::buffer(buf), kTuple);
        std::tie(wec, std::ignore) = co_await asio::async_write(p.server, asio::buffer(std::string("x")), kTuple);
      }});
      EXPECT_EQ(rec, result) << rec.message();
      EXPECT_EQ(wec, result) << wec.message();
    }
  }
}

}  // namespace
