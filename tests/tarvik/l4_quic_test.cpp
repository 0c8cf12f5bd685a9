// The QUIC stream adapters on real connections over loopback, both engines:
// their texts, the deadline rules of each, what Close does, the addresses
// and TLS facts they lend from their connection, and a request through them.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "../quic/quic_fixture.h"
#include "quic/engines.h"
#include "tarvik/l4/quic.h"

namespace tarvik {
namespace {

using namespace quic::testing;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Server and client endpoints of one engine: its ALPN, the built-in
// certificate.
Endpoints openEngine(const asio::any_io_executor& ex, quic::Engine e) {
  // Both sides begin as the config of the same engine and only the TLS member is replaced by the
  // fixture's, so every other setting stays the engine's own. The certificate side goes to the
  // server and the matching client settings to the client; they cannot be swapped.
  quic::Config server = quic::EngineConfig(e), client = quic::EngineConfig(e);
  server.TLS = ServerConfig().TLS;
  client.TLS = ClientConfig().TLS;
  return Open(ex, server, client);
}

// One stream of conn opened by the client with a byte on it (a peer sees
// a stream once data arrives), and its other end.
struct StreamPair {
  // Each handle is owned here. A test moves one end into an adapter and goes on using the other
  // through the pair.
  quic::Stream client, server;
};
// Opens, announces and accepts one stream before it returns. The write has to come before
// AcceptStream, which would otherwise wait for a stream the server cannot see yet. The first
// failing step ends the coroutine with its error. The connection pair is held by reference, so
// callers await this at once while it is alive.
asio::awaitable<base::Result<StreamPair>> openStream(ConnPair& c) {
  auto cs = co_await c.client->OpenStream();
  if (!cs) co_return cs.error();
  if (auto err = co_await cs->Write(std::string_view("x"))) co_return err;
  auto ss = co_await c.server->AcceptStream();
  if (!ss) co_return ss.error();
  char b;
  // Takes the announcing byte off the stream again, so the first read of a test starts at the data
  // that test sent.
  auto n = co_await ss->Read({&b, 1});
  if (!n) co_return n.error();
  co_return StreamPair{std::move(*cs), std::move(*ss)};
}

// Endpoints of one engine, a connection between them and n streams on it.
struct Setup {
  // Members are destroyed in reverse order: streams first, then the connections that carry them,
  // then the endpoints.
  Endpoints eps;
  ConnPair conns;
  std::vector<StreamPair> streams;
};
// The executor is taken by value because a coroutine keeps only its own copies of parameters
// across suspensions. With n = 0 the result is a connection without streams.
asio::awaitable<base::Result<Setup>> connectEngine(asio::any_io_executor ex, quic::Engine e, int n) {
  Setup s;
  s.eps = openEngine(ex, e);
  if (!s.eps) co_return base::NewError("no endpoints");
  auto conns = co_await Connect(s.eps);
  if (!conns) co_return conns.error();
  s.conns = *conns;
  for (int i = 0; i < n; i++) {
    // Each stream is accepted before the next one is opened, so both halves of streams[i] belong
    // to the same stream.
    auto pair = co_await openStream(s.conns);
    if (!pair) co_return pair.error();
    s.streams.push_back(std::move(*pair));
  }
  co_return s;
}

TEST(L4QuicAdapters, WithoutAStream) {
  RunLoop([](asio::any_io_executor) -> asio::awaitable<void> {
    // A default-constructed adapter holds no stream. Calls that return an error must name what was
    // asked for, so each setter has its own text and Close and Flush differ too.
    quicStreamAsConn none;
    EXPECT_EQ((co_await none.Close()).Message(), "no stream");
    EXPECT_EQ((co_await none.Flush()).Message(), "no stream to flush");
    EXPECT_EQ(none.SetDeadline(Clock::now()).Message(), "SetDeadline on nil stream");
    EXPECT_EQ(none.SetReadDeadline(Clock::now()).Message(), "SetReadDeadline on nil stream");
    EXPECT_EQ(none.SetWriteDeadline(Clock::now()).Message(), "SetWriteDeadline on nil stream");
    // Addresses have no error to return, so a missing stream shows as an address that is not
    // valid.
    EXPECT_FALSE(none.LocalAddr().IsValid());
    EXPECT_FALSE(none.RemoteAddr().IsValid());
  });
}

TEST(L4QuicAdapters, FirstEngineDeadlinesAreSetOncePerDirection) {
  RunLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = co_await connectEngine(ex, quic::Engine::First, 2);
    CO_ASSERT_TRUE(s.ok());
    auto& eps = s->eps;

    // The client half stays in the pair, open and silent, so the read below has nothing but its
    // deadline to end it.
    quicStreamAsConn both(std::move(s->streams[0].server));
    EXPECT_FALSE(both.SetDeadline(Clock::now() + 50ms));
    // Both directions are already set at this point, yet the text names the read side: SetDeadline
    // reports that one first.
    EXPECT_EQ(both.SetDeadline(Clock::now() + 10s).Message(), "read deadline already set");
    EXPECT_EQ(both.SetWriteDeadline(Clock::now() + 10s).Message(), "write deadline already set");
    // The first deadline holds: a read with nothing coming ends at it.
    char b[16];
    // The refused deadline was 10s and the accepted one 50ms. Ending in under 5s shows which of
    // the two was in force, with ample room for a slow machine.
    auto start = Clock::now();
    auto n = co_await both.Read(b);
    EXPECT_FALSE(n.ok());
    EXPECT_TRUE(base::IsError(n.error(), base::ErrDeadlineExceeded)) << n.error().Message();
    EXPECT_LT(Clock::now() - start, 5s);

    // A fresh adapter has its own deadlines, and its two directions are set one after the other
    // without either blocking the other.
    quicStreamAsConn split(std::move(s->streams[1].server));
    EXPECT_FALSE(split.SetWriteDeadline(Clock::now() + 10s));
    EXPECT_FALSE(split.SetReadDeadline(Clock::now() + 10s));

    // Both wrap streams of one connection: the connection's addresses.
    EXPECT_EQ(both.RemoteAddr(), split.RemoteAddr());
    // The adapter wraps the server's end, so its remote port is the client's and its local port
    // the server's.
    EXPECT_EQ(both.RemoteAddr().port, eps.client->LocalAddr().port());
    EXPECT_EQ(both.LocalAddr().port, eps.ServerAddr().port());
    auto st = both.ConnectionState();
    CO_ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->version, crypto::VersionTLS13);
    EXPECT_EQ(st->alpn, quic::kFirstEngineALPN);
    EXPECT_NE(st->cipherSuite, 0);
    eps.Close();
  });
}

TEST(L4QuicAdapters, SecondEngineDeadlinesMove) {
  RunLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = co_await connectEngine(ex, quic::Engine::Second, 2);
    CO_ASSERT_TRUE(s.ok());
    auto& eps = s->eps;

    quic2StreamAsConn server(std::move(s->streams[0].server));
    // Sets both directions to 10ms; the next two calls move each of them to 10s. The first engine
    // would refuse those calls.
    EXPECT_FALSE(server.SetDeadline(Clock::now() + 10ms));
    EXPECT_FALSE(server.SetReadDeadline(Clock::now() + 10s));
    EXPECT_FALSE(server.SetWriteDeadline(Clock::now() + 10s));
    // Moved past the first deadline: data that comes after it is read.
    asio::steady_timer later(ex, 100ms);
    // Waits 100ms, well past the 10ms deadline, before any data is sent. If the old deadline still
    // held, the read would fail instead of returning the text.
    co_await later.async_wait(asio::use_awaitable);
    CO_ASSERT_OK(co_await s->streams[0].client.Write(std::string_view("late")));
    char b[16];
    auto n = co_await server.Read(b);
    CO_ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string_view(b, *n), "late");

    quic2StreamAsConn other(std::move(s->streams[1].server));
    EXPECT_EQ(server.RemoteAddr(), other.RemoteAddr());
    EXPECT_EQ(server.RemoteAddr().port, eps.client->LocalAddr().port());
    auto st = server.ConnectionState();
    CO_ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->alpn, quic::kSecondEngineALPN);
    eps.Close();
  });
}

// Unsigned 64-bit like the offsets it is compared with, and cast where the acknowledged count is
// signed.
constexpr uint64_t kSize = 3'000'000;

TEST(L4QuicAdapters, CloseOfEachEngine) {
  for (auto engine : {quic::Engine::First, quic::Engine::Second}) {
    RunLoop([engine](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto s = co_await connectEngine(ex, engine, 1);
      CO_ASSERT_TRUE(s.ok());
      auto& eps = s->eps;
      auto* pair = &s->streams[0];
      std::shared_ptr<L4Conn> conn;
      if (engine == quic::Engine::First) {
        conn = std::make_shared<quicStreamAsConn>(std::move(pair->server));
      } else {
        conn = std::make_shared<quic2StreamAsConn>(std::move(pair->server));
      }
      // Bounds the whole exchange, so a stalled transfer ends in an error rather than hanging the
      // test. For the first engine this has to be the only deadline call on the adapter.
      conn->SetDeadline(Clock::now() + 20s);
      // Taken before the first write, as AckedSince counts from this point. With the full
      // 3,000,000 bytes acknowledged the difference equals kSize.
      uint64_t mark = conn->SendMark();
      // The captures live in the closure and not in the coroutine, so send and receive are named
      // locals that outlast the co_await which runs them.
      auto send = [&]() -> asio::awaitable<void> {
        for (uint64_t off = 0; off < kSize;) {
          // The offset advances by the length of the chunk At returned, not by the length asked
          // for, so short chunks still add up to exactly kSize.
          auto chunk = ThePattern().At(off, kSize - off);
          CO_ASSERT_OK(co_await conn->WriteStable(chunk));
          off += chunk.size();
        }
        CO_ASSERT_OK(co_await conn->Close());
        if (engine == quic::Engine::First) {
          // Close came back once the peer had acknowledged every byte.
          EXPECT_EQ(conn->AckedSince(mark), static_cast<int64_t>(kSize));
        }
      };
      Received got;
      auto receive = [&]() -> asio::awaitable<void> { got = co_await ReceivePattern(pair->client); };
      // Runs both coroutines side by side and waits for both. Sending first and reading later
      // could stall, because the sender depends on the peer taking data and, for the first engine,
      // on its acknowledgements in Close.
      co_await (send() && receive());
      EXPECT_EQ(got.bytes, kSize);
      EXPECT_TRUE(got.intact);
      EXPECT_FALSE(got.err) << got.err.Message();
      if (engine == quic::Engine::Second) {
        // Only the send direction ended: what the peer sends still arrives.
        CO_ASSERT_OK(co_await pair->client.Write(std::string_view("after")));
        char b[16];
        auto n = co_await conn->Read(b);
        CO_ASSERT_TRUE(n.ok());
        EXPECT_EQ(std::string_view(b, *n), "after");
      }
      eps.Close();
    });
  }
}

TEST(L4QuicAdapters, RequestThroughTheFirstEngineLeavesAtOnce) {
  RunLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Asks for no streams: the helper would put a byte of its own on the stream, and here the
    // message must be the first thing sent.
    auto s = co_await connectEngine(ex, quic::Engine::First, 0);
    CO_ASSERT_TRUE(s.ok());
    auto& eps = s->eps;
    auto* conns = &s->conns;
    auto cs = co_await conns->client->OpenStream();
    CO_ASSERT_TRUE(cs.ok());
    quicStreamAsConn client(std::move(*cs));
    L4Message msg{std::string(kL4Cookie), 12345, "GET"};
    // No Flush follows. The peer sees the stream only once data arrives, so AcceptStream returning
    // at all shows that the message did not wait in a buffer.
    CO_ASSERT_OK(co_await WriteL4Message(&client, &msg));
    auto ss = co_await conns->server->AcceptStream();
    CO_ASSERT_TRUE(ss.ok());
    quicStreamAsConn server(std::move(*ss));
    auto got = co_await ReadL4Message(&server);
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Size, 12345);
    EXPECT_EQ(got->Command, "GET");
    eps.Close();
  });
}

}  // namespace
}  // namespace tarvik
