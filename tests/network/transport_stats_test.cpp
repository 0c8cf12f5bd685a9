#include "network/transport_stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// A connected loopback pair: the client's fd and the accepted one; the
// client uses reno, which every kernel has, the server the system's choice.
struct Pair {
  int client = -1, server = -1;
  Pair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(client, IPPROTO_TCP, TCP_CONGESTION, "reno", 4);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(l, nullptr, nullptr);
    close(l);
  }
  ~Pair() {
    close(client);
    close(server);
  }
};

// The two ends of a transfer see it from their side: the sender its own
// round trips and delivery rate, the receiver the kernel's receiver
// estimate and no delivery rate (what it sent is a few acknowledgements).
TEST(TransportStats, SenderAndReceiverOfALoopbackTransfer) {
  Pair p;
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

  auto sender = network::ReadTCPStats(p.client);
  ASSERT_TRUE(sender);
  EXPECT_GT(sender->rtt.count(), 0);
  EXPECT_GT(sender->rttVar.count(), 0);
  EXPECT_GT(sender->minRTT.count(), 0);
  EXPECT_LE(sender->minRTT, sender->rtt + sender->rttVar * 4);
  EXPECT_LT(sender->rtt, std::chrono::milliseconds(50));
  EXPECT_GE(sender->cwnd, 10u * 1000);  // at least the initial window of ten segments
  EXPECT_EQ(sender->retransmits, 0u);
  EXPECT_GT(sender->deliveryRate, 0u);
  EXPECT_EQ(sender->congestion, "reno");
  EXPECT_FALSE(sender->bytesInFlight);
  EXPECT_FALSE(sender->lostPackets);

  auto receiver = network::ReadTCPStats(p.server);
  ASSERT_TRUE(receiver);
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
