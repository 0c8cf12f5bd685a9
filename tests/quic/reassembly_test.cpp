// Stream data that arrives out of order is held until the gaps fill. A
// peer that scatters single bytes across its flow-control windows makes
// ngtcp2 pin a reassembly chunk per byte: the server ends such a
// connection early and gives the memory back, while a peer whose data is
// merely late (one hole, then dense data) is served as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>

#include "quic/errors.h"
#include "quic_fixture.h"
#include "raw_client.h"

namespace quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

std::size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// STREAM frames (with offset and length) of `len` bytes each on the
// client's bidirectional streams 4, 8, 12, 16, the k-th of a stream at
// offset first + k * step, until `perStream` frames went out on each.
struct Scatter {
  uint64_t first, step, len, perStream;
  uint64_t next = 0;  // frames written, over all streams
  bool Done() const { return next >= 4 * perStream; }
  std::size_t Fill(uint8_t* out, std::size_t room) {
    std::size_t used = 0;
    const std::size_t frameLen = 1 + 1 + 4 + 2 + len;
    while (!Done() && used + frameLen <= room) {
      const uint64_t stream = 4 + 4 * (next % 4), off = first + (next / 4) * step;
      uint8_t* p = out + used;
      *p++ = 0x0e;  // STREAM, offset and length present
      *p++ = static_cast<uint8_t>(stream);
      *p++ = static_cast<uint8_t>(0x80 | (off >> 24));
      *p++ = static_cast<uint8_t>(off >> 16);
      *p++ = static_cast<uint8_t>(off >> 8);
      *p++ = static_cast<uint8_t>(off);
      *p++ = static_cast<uint8_t>(0x40 | (len >> 8));
      *p++ = static_cast<uint8_t>(len);
      std::memset(p, 'x', len);
      used += frameLen;
      next++;
    }
    return used;
  }
};

// Moves a raw client's packets both ways until done() or the deadline.
asio::awaitable<bool> pump(RawClient& rc, asio::ip::udp::socket& sock, const asio::ip::udp::endpoint& server,
                           std::function<bool()> done, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  sock.non_blocking(true);
  while (Clock::now() < until) {
    for (int i = 0; i < 64; i++) {
      auto d = rc.Next();
      if (d.empty()) break;
      boost::system::error_code ec;
      sock.send_to(asio::buffer(d), server, 0, ec);
    }
    if (done()) co_return true;
    co_await Sleep(1ms);
    for (;;) {
      uint8_t buf[65536];
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      rc.Read({buf, n});
    }
    if (ngtcp2_conn_get_expiry(rc.Raw()) <= NowNs()) ngtcp2_conn_handle_expiry(rc.Raw(), NowNs());
  }
  co_return done();
}

TEST(QuicReassembly, ScatteredStreamDataEndsTheConnectionAndMemoryReturns) {
  struct Case {
    const char* name;
    Scatter scatter;
    int connections;
    bool closed;  // the server ends the connection
  } cases[] = {
      // 2,048 bytes a stream, one every 8 KiB of 16 MiB of its window: 64 MiB
      // of chunks for 8 KiB sent.
      {"one byte every 8 KiB", {1, 8192, 1, 2047}, 6, true},
      {"100 bytes every 64 KiB", {1, 65536, 100, 255}, 2, true},
      // A hole at the start of each stream, then 1.5 MiB of dense data: 6
      // MiB held, all of it sent.
      {"late but dense", {1000, 1000, 1000, 1500}, 1, false},
  };
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto eps = Open(ex);
    CO_ASSERT_TRUE(eps);
    std::vector<std::shared_ptr<Connection>> accepted;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto c = co_await eps.server->Accept();
            if (!c) co_return;
            accepted.push_back(*c);
          }
        },
        asio::detached);
    auto creds = tls::Credentials::Make(ClientConfig(), false);
    CO_ASSERT_TRUE(creds.ok());
    const std::size_t idle = residentBytes();

    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (int i = 0; i < c.connections; i++) {
        asio::ip::udp::socket sock(ex, {kLoopback, 0});
        auto rc = RawClient::Make(**creds, SockAddr::From(sock.local_endpoint()), SockAddr::From(eps.ServerAddr()));
        CO_ASSERT_TRUE(rc != nullptr);
        const std::size_t before = accepted.size();
        CO_ASSERT_TRUE(co_await pump(
            *rc, sock, eps.ServerAddr(), [&] { return rc->Handshaken() && accepted.size() > before; }, 5s));
        auto server = accepted.back();
        Scatter s = c.scatter;
        rc->SetRewrite([&s](uint8_t* out, std::size_t room) { return s.Fill(out, room); });
        CO_ASSERT_TRUE(rc->OpenStream());
        co_await pump(
            *rc, sock, eps.ServerAddr(), [&] { return s.Done() || server->Ended(); }, 10s);
        // What is still in flight lands.
        co_await pump(*rc, sock, eps.ServerAddr(), [] { return false; }, 200ms);
        EXPECT_EQ(server->Ended(), c.closed) << "held " << server->Held().peak << " bytes at most; " << server->Err().Message();
        if (c.closed) {
          EXPECT_TRUE(server->Err() == ErrTooMuchOutOfOrder) << server->Err().Message();
          EXPECT_LT(server->Held().peak, 8u << 20);
        } else {
          EXPECT_GT(server->Held().peak, Connection::kHeldFloor);
          server->Close();
        }
      }
    }
    // Everything those connections made the server hold goes back to the
    // system.
    co_await Sleep(500ms);
    const std::size_t after = residentBytes();
    EXPECT_LT(after, idle + (48u << 20)) << "idle " << (idle >> 20) << " MiB, after " << (after >> 20) << " MiB";

    // And an honest client is served.
    const std::size_t before = accepted.size();
    auto honest = co_await eps.client->Dial(eps.ServerAddr());
    CO_ASSERT_TRUE(honest.ok());
    while (accepted.size() == before) co_await Sleep(1ms);
    co_await ExpectPatternArrives(**honest, *accepted.back(), 4 << 20);
    eps.Close();
  });
}

}  // namespace
}  // namespace quic::testing
