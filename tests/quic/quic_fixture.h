// What the QUIC tests share: configurations with the built-in certificate,
// a loop that runs a test body (a coroutine) to its end, a byte pattern
// whose every byte depends on its offset, and stream helpers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "crypto/tls.h"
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

}  // namespace quic::testing
