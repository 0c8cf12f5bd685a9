#include "network/transport_stats.h"
#include "network/tcp_state.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tcp_pair.h"

namespace {

// The kernel's own figures through glibc's shorter struct tcp_info, to
// check what was read by offset.
struct tcp_info glibcInfo(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
  return info;
}

// The two ends of a transfer see it from their side: the sender its own
// round trips and delivery rate, the receiver the kernel's receiver
// estimate and no delivery rate (what it sent is a few acknowledgements).
// Loopback loses nothing, but a sender whose last segments wait for a
// reader a few milliseconds behind may probe with one again: the count is
// the kernel's, whatever it is.
TEST(TransportStats, SenderAndReceiverOfALoopbackTransfer) {
  nettest::TCPPair p("reno");
  constexpr std::size_t kSize = 4 << 20;
  std::thread reader([fd = p.server] {
    std::string buf(1 << 16, '\0');
    std::size_t got = 0;
    while (got < kSize) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  std::string data(kSize, 'x');
  std::size_t sent = 0;
  while (sent < kSize) {
    ssize_t n = write(p.client, data.data() + sent, kSize - sent);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  reader.join();
  // Everything acknowledged: the figures stay as they are.
  for (int i = 0; i < 200 && network::ReadTCPSendState(p.client)->queued > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  auto sender = network::ReadTCPStats(p.client);
  auto kernel = glibcInfo(p.client);
  ASSERT_TRUE(sender);
  EXPECT_GT(sender->rtt.count(), 0);
  EXPECT_GT(sender->rttVar.count(), 0);
  EXPECT_GT(sender->minRTT.count(), 0);
  EXPECT_LE(sender->minRTT, sender->rtt + sender->rttVar * 4);
  EXPECT_LT(sender->rtt, std::chrono::milliseconds(50));
  EXPECT_EQ(sender->rtt, std::chrono::microseconds(kernel.tcpi_rtt));
  EXPECT_EQ(sender->rttVar, std::chrono::microseconds(kernel.tcpi_rttvar));
  EXPECT_EQ(sender->cwnd, uint64_t{kernel.tcpi_snd_cwnd} * kernel.tcpi_snd_mss);
  EXPECT_GE(sender->cwnd, 10u * 1000);  // at least the initial window of ten segments
  EXPECT_EQ(sender->retransmits, kernel.tcpi_total_retrans);
  EXPECT_GT(sender->deliveryRate, 0u);
  EXPECT_EQ(sender->congestion, "reno");
  EXPECT_FALSE(sender->bytesInFlight);
  EXPECT_FALSE(sender->lostPackets);

  auto receiver = network::ReadTCPStats(p.server);
  kernel = glibcInfo(p.server);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->rtt, std::chrono::microseconds(kernel.tcpi_rcv_rtt > 0 ? kernel.tcpi_rcv_rtt : kernel.tcpi_rtt));
  EXPECT_GT(receiver->rtt.count(), 0);
  EXPECT_LT(receiver->rtt, std::chrono::milliseconds(50));
  EXPECT_GT(receiver->cwnd, 0u);
  EXPECT_EQ(receiver->retransmits, 0u);
  EXPECT_EQ(receiver->deliveryRate, 0u);
  EXPECT_EQ(receiver->congestion, network::TCPCongestion(p.server));
  EXPECT_FALSE(receiver->congestion.empty());

  // A name the caller knows already is kept as it is.
  EXPECT_EQ(network::ReadTCPStats(p.client, "given")->congestion, "given");
}

TEST(TransportStats, NothingForWhatIsNoTCPSocket) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(network::ReadTCPStats(udp));
  EXPECT_EQ(network::TCPCongestion(udp), "");
  close(udp);
  EXPECT_FALSE(network::ReadTCPStats(-1));
  network::TCPStatsReader reader;
  EXPECT_FALSE(reader.Read(-1));
}

}  // namespace
