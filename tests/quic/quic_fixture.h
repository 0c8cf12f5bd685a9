// What the QUIC tests share: configurations with the built-in certificate,
// a loop that runs a test body (a coroutine) to its end, a byte pattern
// whose every byte depends on its offset, and stream helpers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tls/tls.h"
#include "quic/endpoint.h"

namespace quic::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A failed check inside a coroutine ends it.
#define CO_ASSERT_TRUE(cond)                       \
  if (!(cond)) {                                   \
    ADD_FAILURE() << "false: " #cond;              \
    co_return;                                     \
  }
#define CO_ASSERT_OK(err)                                           \
  if (auto e_ = (err)) {                                            \
    ADD_FAILURE() << #err << " failed: " << e_.Message();           \
    co_return;                                                      \
  }

inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// The built-in localhost certificate, ALPN "tarvik-test".
inline Config ServerConfig() {
  Config c;
  c.TLS.Certificates = crypto::SelfSignedConfig().Certificates;
  c.ALPN = {"tarvik-test"};
  return c;
}

// Trusts only the built-in root; the server is "localhost".
inline Config ClientConfig() {
  Config c;
  crypto::CertPool pool;
  pool.AppendCertsFromPEM(crypto::embedded::rootCA());
  c.TLS.RootCAs = pool;
  c.TLS.ServerName = "localhost";
  c.ALPN = {"tarvik-test"};
  return c;
}

// An application that takes the peer's streams, counts what arrives on
// each (when given a map) and gives the credit back, and sends nothing:
// for peers that speak HTTP/3, whose control and QPACK streams it takes.
class Sink : public Application {
 public:
  explicit Sink(Connection& c, std::map<int64_t, uint64_t>* got = nullptr) : conn_(c), got_(got) {}
  int RecvStreamData(int64_t id, std::span<const uint8_t> data, bool) override {
    if (got_ != nullptr) (*got_)[id] += data.size();
    conn_.ExtendWindow(id, data.size());
    return 0;
  }
  int AckedStreamData(int64_t, uint64_t) override { return 0; }
  int StreamClose(int64_t, std::optional<uint64_t>) override { return 0; }
  int StreamReset(int64_t, uint64_t) override { return 0; }
  void StreamStopSending(int64_t, uint64_t) override {}
  int ExtendMaxStreamData(int64_t) override { return 0; }
  long NextStreamData(int64_t* id, bool* fin, std::span<ngtcp2_vec>) override {
    *id = -1;
    *fin = false;
    return 0;
  }
  int WroteStreamData(int64_t, std::size_t) override { return 0; }
  void StreamBlocked(int64_t) override {}
  void StreamShutWrite(int64_t) override {}
  void ConnectionEnded(const base::Error&) override {}

 private:
  Connection& conn_;
  std::map<int64_t, uint64_t>* got_;
};

// Runs body on a loop of its own until it ends (a hung body fails the test
// after the limit instead of hanging the suite), then lets what it closed
// finish.
inline void RunLoop(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                    std::chrono::seconds limit = 120s) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  auto until = std::chrono::steady_clock::now() + limit;
  while (!finished && io.run_one_until(until) > 0) {
  }
  EXPECT_TRUE(finished) << "the test body did not end";
  io.run_for(2s);
  if (failure) std::rethrow_exception(failure);
}

// A server and a client endpoint on one loop.
struct Endpoints {
  explicit operator bool() const { return server && client; }
  std::shared_ptr<Endpoint> server, client;
  asio::ip::udp::endpoint ServerAddr() const { return server->LocalAddr(); }
  void Close() {
    client->Close();
    server->Close();
  }
};

inline Endpoints Open(const asio::any_io_executor& ex, Config server = ServerConfig(),
                      Config client = ClientConfig()) {
  auto s = Endpoint::Listen(ex, {kLoopback, 0}, std::move(server));
  auto c = Endpoint::Client(ex, {kLoopback, 0}, std::move(client));
  if (!s || !c) {
    ADD_FAILURE() << "endpoints: " << (s ? c.error() : s.error()).Message();
    if (s) (*s)->Close();
    if (c) (*c)->Close();
    return {};
  }
  return {*s, *c};
}

// A connection from the client endpoint and its other end at the server.
struct ConnPair {
  std::shared_ptr<Connection> client, server;
};
inline asio::awaitable<base::Result<ConnPair>> Connect(Endpoints& eps) {
  auto c = co_await eps.client->Dial(eps.ServerAddr());
  if (!c) co_return c.error();
  auto s = co_await eps.server->Accept();
  if (!s) co_return s.error();
  co_return ConnPair{*c, *s};
}

// Bytes whose value depends on their offset with a period that no buffer
// size divides: misplaced, repeated or lost bytes show.
class Pattern {
 public:
  static constexpr std::size_t kPeriod = 1048573;  // prime
  Pattern() : bytes_(2 * kPeriod) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& b : bytes_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<char>(x);
    }
    for (std::size_t i = 0; i < kPeriod; i++) bytes_[kPeriod + i] = bytes_[i];
  }
  // The bytes from stream offset off on, at most n (at least 1 MiB).
  std::span<const char> At(uint64_t off, std::size_t n) const {
    return {bytes_.data() + off % kPeriod, std::min<std::size_t>(n, kPeriod)};
  }
  bool Matches(uint64_t off, std::span<const char> got) const {
    while (!got.empty()) {
      auto want = At(off, got.size());
      if (std::memcmp(want.data(), got.data(), want.size()) != 0) return false;
      off += want.size();
      got = got.subspan(want.size());
    }
    return true;
  }

 private:
  std::vector<char> bytes_;
};

inline const Pattern& ThePattern() {
  static const Pattern p;
  return p;
}

// Writes n bytes of the pattern, stable (no copy) or copied, in pieces of
// `piece` bytes, then ends the stream.
inline asio::awaitable<base::Error> SendPattern(Stream& s, uint64_t n, bool stable, std::size_t piece = 1 << 20) {
  uint64_t off = 0;
  while (off < n) {
    auto chunk = ThePattern().At(off, std::min<uint64_t>(piece, n - off));
    auto err = stable ? co_await s.WriteStable(chunk) : co_await s.Write(chunk);
    if (err) co_return err;
    off += chunk.size();
  }
  s.CloseWrite();
  co_return base::Error();
}

struct Received {
  uint64_t bytes = 0;
  bool intact = true;  // every byte matched the pattern
  base::Error err;     // what ended the reading, if not the FIN
};

// Reads to the end of the stream, checking each byte against the pattern.
inline asio::awaitable<Received> ReceivePattern(Stream& s, std::size_t buf = 256 * 1024) {
  Received r;
  std::vector<char> b(buf);
  for (;;) {
    auto n = co_await s.Read(b);
    if (!n) {
      r.err = n.error();
      co_return r;
    }
    if (*n == 0) co_return r;
    if (r.intact && !ThePattern().Matches(r.bytes, {b.data(), *n})) r.intact = false;
    r.bytes += *n;
  }
}

// Sends n pattern bytes on a new stream of client and checks that server,
// its peer, receives all of them intact.
inline asio::awaitable<void> ExpectPatternArrives(Connection& client, Connection& server, uint64_t n) {
  using namespace asio::experimental::awaitable_operators;
  auto st = co_await client.OpenStream();
  CO_ASSERT_TRUE(st.ok());
  auto receive = [&server]() -> asio::awaitable<Received> {
    auto s = co_await server.AcceptStream();
    if (!s) co_return Received{0, false, s.error()};
    co_return co_await ReceivePattern(*s);
  };
  auto [err, got] = co_await (SendPattern(*st, n, true) && receive());
  EXPECT_FALSE(err);
  EXPECT_EQ(got.bytes, n);
  EXPECT_TRUE(got.intact);
}

// Runs the tasks at once and waits until all ended.
inline asio::awaitable<void> All(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
  std::size_t left = tasks.size();
  std::exception_ptr failure;
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t), [&](std::exception_ptr e) {
      if (e && !failure) failure = e;
      if (--left == 0) done.cancel();
    });
  }
  if (left > 0) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
}

// Sleeps on the loop.
inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quic::testing
