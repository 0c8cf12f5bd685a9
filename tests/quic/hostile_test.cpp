// Datagrams nobody should send, sent to a server endpoint while it carries
// a transfer: none of them disturbs it or leaves anything behind; a packet
// of an unknown version gets a Version Negotiation answer.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "quic/errors.h"
#include "quic/frames.h"
#include "quic_fixture.h"

namespace quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Each byte is the low eight bits of one draw. The generator is shared by reference, so the order
// of calls decides every packet's contents.
std::vector<uint8_t> randomBytes(std::size_t n, std::mt19937& rng) {
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A long-header packet: first byte, version, the two connection IDs, then
// random bytes up to size.
std::vector<uint8_t> longHeader(uint8_t first, uint32_t version, std::size_t dcidLen, std::size_t size,
                                std::mt19937& rng) {
  // The version goes out most significant byte first, as QUIC puts it on the wire.
  std::vector<uint8_t> p{first, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8),
                         uint8_t(version)};
  // The length byte is written as given, with no check against version 1's limit of 20, which lets
  // the junk list ask for 21.
  p.push_back(static_cast<uint8_t>(dcidLen));
  for (std::size_t i = 0; i < dcidLen; i++) p.push_back(static_cast<uint8_t>(rng()));
  p.push_back(8);
  for (int i = 0; i < 8; i++) p.push_back(static_cast<uint8_t>(rng()));
  if (first == 0xc3) {  // an Initial: no token, then the length of the rest
    // The 3 covers the token length byte and the two length bytes pushed next. For size 1200 and
    // an 8-byte ID, p holds 23 bytes, so rest is 1174, written as 0x44 0x96 (the 0x40 marks a
    // two-byte integer). size must be at least p.size() + 3, or the unsigned subtraction wraps.
    std::size_t rest = size - p.size() - 3;
    p.push_back(0);
    p.push_back(static_cast<uint8_t>(0x40 | (rest >> 8)));
    p.push_back(static_cast<uint8_t>(rest));
  }
  // The comparison keeps the subtraction from wrapping when the header alone already reaches size;
  // the packet is then longer than asked for.
  auto tail = randomBytes(size > p.size() ? size - p.size() : 0, rng);
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

// A short header carries no ID length, so a receiver has to know how long its own IDs are. With
// size equal to 1 + dcid.datalen the tail is empty and the packet stops right after the ID.
std::vector<uint8_t> shortHeader(const ngtcp2_cid& dcid, std::size_t size, std::mt19937& rng) {
  std::vector<uint8_t> p{0x43};
  p.insert(p.end(), dcid.data, dcid.data + dcid.datalen);
  auto tail = randomBytes(size > p.size() ? size - p.size() : 0, rng);
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

TEST(QuicHostile, JunkDatagramsLeaveATransferAlone) {
  constexpr uint64_t kSize = 20'000'000;
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto eps = Open(ex);
    CO_ASSERT_TRUE(eps);
    auto p = co_await Connect(eps);
    CO_ASSERT_TRUE(p.ok());
    // The server's connection ID as the client addresses it.
    ngtcp2_cid known = *ngtcp2_conn_get_dcid(p->client->Raw());
    // Flipping the bits of one byte keeps the length and guarantees a difference from the real ID.
    ngtcp2_cid unknown = known;
    unknown.data[0] ^= 0xff;

    // A fixed seed makes the random parts repeat from run to run; the braced list below is
    // evaluated in order, so the draws are too.
    std::mt19937 rng(7);
    struct Junk {
      const char* name;
      std::vector<uint8_t> bytes;
    };
    std::vector<Junk> junk = {
        {"empty", {}},
        {"one byte", {0x40}},
        {"known ID, undecryptable", shortHeader(known, 60, rng)},
        {"known ID, cut after the ID", shortHeader(known, 1 + known.datalen, rng)},
        {"known ID, full size", shortHeader(known, 1400, rng)},
        {"unknown ID", shortHeader(unknown, 1200, rng)},
        {"Initial of garbage", longHeader(0xc3, NGTCP2_PROTO_VER_V1, 8, 1200, rng)},
        {"Initial too small", longHeader(0xc3, NGTCP2_PROTO_VER_V1, 8, 1199, rng)},
        {"Initial, ID too long", longHeader(0xc3, NGTCP2_PROTO_VER_V1, 21, 1200, rng)},
        {"Handshake for nobody", longHeader(0xe3, NGTCP2_PROTO_VER_V1, 8, 1200, rng)},
        {"unknown version", longHeader(0xc0, 0x0a1a2a3a, 8, 1200, rng)},
        {"unknown version, small", longHeader(0xc0, 0x0a1a2a3a, 8, 300, rng)},
        {"oversized", shortHeader(known, 60000, rng)},
    };

    // A socket of its own, so junk bearing the known ID comes from another port than the client's,
    // and answers to junk can be told from transfer traffic.
    asio::ip::udp::socket attacker(ex, asio::ip::udp::endpoint(kLoopback, 0));
    auto attack = [&]() -> asio::awaitable<void> {
      for (int round = 0; round < 30; round++) {
        for (const auto& j : junk) {
          // as_tuple turns a send error into a returned value, ignored here, so a refused datagram
          // does not throw and cut the transfer short.
          co_await attacker.async_send_to(asio::buffer(j.bytes), eps.ServerAddr(),
                                          asio::as_tuple(asio::use_awaitable));
        }
        // Spreads the rounds over the transfer.
        co_await Sleep(2ms);
      }
    };

    Received atServer, atClient;
    auto client = [&]() -> asio::awaitable<void> {
      auto st = co_await p->client->OpenStream();
      CO_ASSERT_TRUE(st.ok());
      // Both directions run at once: if each side wrote everything before reading, flow control
      // could leave both waiting. The client sends without copying and the server with, so both
      // write paths are exercised.
      auto [err, r] = co_await (SendPattern(*st, kSize, true) && ReceivePattern(*st));
      CO_ASSERT_OK(err);
      atClient = r;
    };
    auto server = [&]() -> asio::awaitable<void> {
      auto st = co_await p->server->AcceptStream();
      CO_ASSERT_TRUE(st.ok());
      auto [err, r] = co_await (SendPattern(*st, kSize, false) && ReceivePattern(*st));
      CO_ASSERT_OK(err);
      atServer = r;
    };
    // A failed check ends only its own coroutine; the others run on, and that side's Received
    // keeps its zero count and fails below.
    co_await (client() && server() && attack());

    // The count is needed beside intact, which starts true and stays so if nothing arrives.
    EXPECT_EQ(atClient.bytes, kSize);
    EXPECT_TRUE(atClient.intact);
    EXPECT_EQ(atServer.bytes, kSize);
    EXPECT_TRUE(atServer.intact);
    EXPECT_FALSE(p->client->Ended()) << p->client->Err().Message();
    EXPECT_EQ(eps.server->Connections(), 1u);

    // Only the full-size packets of an unknown version got an answer: a
    // Version Negotiation offering version 1.
    int answers = 0;
    // Answers have queued in the socket meanwhile; non-blocking reads make the loop end with an
    // error once the queue is empty.
    attacker.non_blocking(true);
    for (;;) {
      uint8_t buf[2048];
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = attacker.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      answers++;
      EXPECT_EQ(from, eps.ServerAddr());
      // First byte, four version bytes and two ID length bytes make 7.
      CO_ASSERT_TRUE(n >= 7);
      EXPECT_EQ(buf[0] & 0x80, 0x80);
      EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0);  // version 0: Version Negotiation
      bool offersV1 = false;
      // With two 8-byte IDs, at moves from 5 to 14 to 23, where the list of four-byte versions
      // starts.
      std::size_t at = 5;
      at += 1 + buf[at];  // the DCID (our SCID)
      at += 1 + buf[at];  // the SCID (our DCID)
      for (; at + 4 <= n; at += 4) {
        uint32_t v = (uint32_t(buf[at]) << 24) | (uint32_t(buf[at + 1]) << 16) | (uint32_t(buf[at + 2]) << 8) | buf[at + 3];
        offersV1 = offersV1 || v == NGTCP2_PROTO_VER_V1;
      }
      EXPECT_TRUE(offersV1);
    }
    // One full-size packet of an unknown version per round, over 30 rounds. An answer to any other
    // junk, such as the unknown ID, would raise the count.
    EXPECT_EQ(answers, 30);
    eps.Close();
  });
}

// The STOP_SENDING reader walks every frame kind ngtcp2 sends; what it
// cannot read ends the walk.
TEST(QuicHostile, StopSendingFramesAreFoundAmongOthers) {
  struct Case {
    const char* name;
    // Integers have QUIC's variable length, the top two bits giving the size: 0x41 0xf4 is 0x1f4,
    // or 500, and 0x80 0xff 0xff 0xff claims 16,777,215 ACK ranges.
    std::vector<uint8_t> payload;
    bool ok;
    // Frames reported before the walk stopped count even when ok is false: the unknown type 0x2f
    // keeps {0, 1} but hides the frame after it.
    std::vector<std::pair<int64_t, uint64_t>> found;
  } cases[] = {
      {"alone", {0x05, 0x04, 0x41, 0xf4}, true, {{4, 500}}},
      {"after padding, ping, ACK with a range, MAX_DATA",
       {0x00, 0x00, 0x01, 0x02, 0x10, 0x03, 0x01, 0x02, 0x01, 0x02, 0x10, 0x44, 0x00, 0x05, 0x08, 0x22},
       true,
       {{8, 0x22}}},
      {"after a STREAM frame with length and offset",
       {0x0e, 0x00, 0x05, 0x03, 'a', 'b', 'c', 0x05, 0x00, 0x01},
       true,
       {{0, 1}}},
      {"two, around a NEW_CONNECTION_ID",
       [] {
         std::vector<uint8_t> p{0x05, 0x00, 0x07, 0x18, 0x01, 0x00, 0x04, 1, 2, 3, 4};
         // The 16-byte reset token has no length field, so the reader must skip exactly that many
         // bytes to find the second STOP_SENDING.
         p.insert(p.end(), 16, 0xaa);
         p.insert(p.end(), {0x05, 0x0c, 0x09});
         return p;
       }(),
       true,
       {{0, 7}, {12, 9}}},
      {"a STREAM frame without length ends the packet", {0x08, 0x00, 0x05, 0x00, 0x01}, true, {}},
      {"cut inside", {0x05, 0x04}, false, {}},
      {"two-byte code cut", {0x05, 0x04, 0x41}, false, {}},
      {"unknown frame type", {0x05, 0x00, 0x01, 0x2f, 0x05, 0x00, 0x02}, false, {{0, 1}}},
      {"ACK claiming a huge range count", {0x02, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0x00}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int64_t, uint64_t>> found;
    // The callback captures nothing and reaches the vector through ctx, so its cast must match the
    // type of the pointer passed last.
    bool ok = ScanStopSending(
        c.payload.data(), c.payload.size(),
        [](void* ctx, int64_t id, uint64_t code) {
          static_cast<std::vector<std::pair<int64_t, uint64_t>>*>(ctx)->emplace_back(id, code);
        },
        &found);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
}

}  // namespace
}  // namespace quic::testing
