// The link emulator does what it is set to: its rate, delay, loss,
// reordering and queue, measured by iperf3 and ping through it. Needs root
// and TUN devices: skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <thread>

#include "link.h"
#include "peers.h"

namespace {

using namespace testsupport;

// TCP carries 1,448 bytes of payload (with timestamps) in a 1,500-byte
// packet: the most a TCP flow can read at a rate of IP packets.
double tcpCeiling(double mbit) { return mbit * 1448 / 1500; }

// The round trips of count pings from the client's side, in milliseconds,
// sorted.
std::vector<double> ping(const EmulatedLink& link, int count, const char* interval) {
  auto r = RunProgram("ip", link.InClient({"ping", "-c", std::to_string(count), "-i", interval, EmulatedLink::kServer}));
  std::vector<double> rtts;
  for (size_t at = 0; (at = r.out.find("time=", at)) != std::string::npos; at += 5) {
    rtts.push_back(std::stod(r.out.substr(at + 5)));
  }
  EXPECT_EQ(rtts.size(), static_cast<size_t>(count)) << r.out << r.err;
  std::sort(rtts.begin(), rtts.end());
  return rtts;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0 : sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

double receivedMbit(const boost::json::value& iperf) {
  return iperf.at("end").at("sum_received").at("bits_per_second").to_number<double>() / 1e6;
}

TEST(LinkEmulator, DoesWhatItIsSet) {
  EmulatedLink link;
  if (!link.Unavailable().empty()) GTEST_SKIP() << link.Unavailable();

  // The delay, idle: a ping's round trip is both ways' delay, never
  // shorter and within a millisecond (the devices and wake-ups add about
  // 0.3 ms; a virtual machine's processor now and then stalls a packet for
  // longer, so the test looks at nine in ten).
  link.Shape(Path{.rttMs = 50});
  auto idle = ping(link, 20, "0.05");
  EXPECT_GE(percentile(idle, 0), 50.0);
  EXPECT_LE(percentile(idle, 0.9), 51.0) << ::testing::PrintToString(idle);

  // 500 Mbit/s of full packets with 50 ms of delay: once TCP's window has
  // opened (the first two seconds), the flow moves the rate.
  link.Shape(Path{.mbit = 500, .rttMs = 50});
  auto fat = link.Iperf3({"-R"}, 5);
  ASSERT_FALSE(fat.is_null());
  double bits = 0, seconds = 0;
  for (const auto& interval : fat.at("intervals").as_array()) {
    const auto& sum = interval.at("sum");
    if (sum.at("start").to_number<double>() < 2) continue;
    bits += sum.at("bytes").to_number<double>() * 8;
    seconds += sum.at("seconds").to_number<double>();
  }
  ASSERT_GT(seconds, 2);
  EXPECT_NEAR(bits / seconds / 1e6, tcpCeiling(500), tcpCeiling(500) * 0.02);
  // With no delay the whole run reaches it.
  link.Shape(Path{.mbit = 500});
  auto fast = link.Iperf3({}, 3);
  ASSERT_FALSE(fast.is_null());
  EXPECT_NEAR(receivedMbit(fast), tcpCeiling(500), tcpCeiling(500) * 0.02);

  // Loss: what the receiver misses is what the emulator says it lost, about
  // the share it was set to.
  link.Shape(Path{.rttMs = 10, .lossPercent = 1});
  auto before = link.Now();
  // (At 20 Mbit/s with a 2 MB socket buffer the receiver itself drops
  // nothing.)
  auto lossy = link.Iperf3({"-u", "-b", "20M", "-l", "1400", "-w", "2M"}, 2);
  ASSERT_FALSE(lossy.is_null());
  auto after = link.Now();
  const auto& udp = lossy.at("end").at("sum");
  auto lost = udp.at("lost_packets").to_number<int64_t>(), sent = udp.at("packets").to_number<int64_t>();
  // (iperf3's control connection may lose a packet or two of its own.)
  EXPECT_NEAR(static_cast<double>(lost), static_cast<double>(after.up.lost - before.up.lost), 2);
  EXPECT_NEAR(100.0 * static_cast<double>(lost) / static_cast<double>(sent), 1.0, 0.5) << lost << " of " << sent;

  // Reordering: about the share set arrives after packets sent later.
  link.Shape(Direction{.delayMs = 5, .reorderPercent = 2}, Direction{});
  auto mixed = link.Iperf3({"-u", "-b", "50M", "-l", "1400", "-R"}, 2);
  ASSERT_FALSE(mixed.is_null());
  const auto& stream = mixed.at("end").at("streams").at(0).at("udp");
  auto late = stream.at("out_of_order").to_number<int64_t>(), packets = stream.at("packets").to_number<int64_t>();
  EXPECT_NEAR(100.0 * static_cast<double>(late) / static_cast<double>(packets), 2.0, 0.6) << late << " of " << packets;

  // The queue: a CUBIC download fills the 100 ms the bottleneck holds, so
  // round trips reach the delay plus the queue and never more; what does
  // not fit is dropped.
  link.Shape(Path{.mbit = 20, .rttMs = 20, .queueMs = 100});
  before = link.Now();
  Background load("ip", link.InClient({"iperf3", "-c", EmulatedLink::kServer, "-p", "5201", "-t", "5", "-R", "-C",
                                       "cubic"}));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto loaded = ping(link, 20, "0.1");
  EXPECT_EQ(load.WaitExit(15), 0) << load.Stderr();
  after = link.Now();
  EXPECT_GT(percentile(loaded, 0.5), 20.0 + 50) << "the queue did not fill: " << ::testing::PrintToString(loaded);
  EXPECT_LE(percentile(loaded, 0.9), 20.0 + 100 + 1) << ::testing::PrintToString(loaded);
  EXPECT_GT(after.down.dropped, before.down.dropped);
}

}  // namespace
