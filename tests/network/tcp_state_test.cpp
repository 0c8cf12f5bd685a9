#include "network/tcp_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tcp_pair.h"

namespace {

// Bytes the peer's kernel took are acknowledged, whether or not the peer
// has read them: the counters start at zero and follow every write.
TEST(TCPSendState, CountsWhatThePeerAcknowledged) {
  nettest::TCPPair p;
  auto fresh = network::ReadTCPSendState(p.client);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->acked, 0u);
  EXPECT_EQ(fresh->queued, 0u);
  std::string data(100000, 'x');
  ASSERT_EQ(write(p.client, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  network::TCPSendState st;
  for (int i = 0; i < 200; i++) {
    st = *network::ReadTCPSendState(p.client);
    if (st.acked == data.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(st.acked, data.size());
  EXPECT_EQ(st.queued, 0u);
  EXPECT_EQ(st.Written(), data.size());
  EXPECT_FALSE(network::ReadTCPSendState(-1));
}

TEST(TCPSendState, AcknowledgedPayloadLeavesOutWhatCameBeforeAndTheFraming) {
  struct Case {
    uint64_t start, acked, queued;
    double perWire;
    int64_t want;
  } cases[] = {
      {500, 10500, 4000, 1.0, 10000},                         // the head before the body is not counted
      {500, 400, 0, 1.0, 0},                                  // nothing of the body acknowledged yet
      {0, 16406 * 100, 0, network::kTLSPayloadPerWire, 16384 * 100},  // whole TLS records
      {0, 16393 * 10, 0, network::kH2PayloadPerWire, 16384 * 10},     // whole HTTP/2 frames
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(network::AcknowledgedPayload(c.start, {c.acked, c.queued}, c.perWire), c.want, 1)
        << c.start << " " << c.acked;
  }
}

}  // namespace
