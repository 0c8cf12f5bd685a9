// Figures on real paths: every protocol's time-limited download and upload
// through the link emulator at real round trips, with loss and with a deep
// queue, against iperf3 on the same path and against what the emulator
// counted it delivered. A protocol may move less than TCP on a path; its
// figure may not be wrong. Needs root and TUN devices: skipped with the
// reason otherwise.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>

#include "link.h"
#include "peers.h"

namespace {

using namespace testsupport;

constexpr int kSeconds = 3;

// QUIC carries less per packet than TCP: 1,409 stream bytes in a 1,452-byte
// UDP payload (a 16-byte connection ID, a 2-byte packet number, a 16-byte
// AEAD tag, the STREAM frame's header), 1,480 bytes of IP packet, against
// TCP's 1,448 in 1,500. Its reference is iperf3's figure scaled by the
// two, and its share of what the emulator counts (UDP payload) is the first.
constexpr double kQUICPerUDP = 1409.0 / 1452;
constexpr double kQUICPerTCP = (1409.0 / 1480) / (1448.0 / 1500);

struct Protocol {
  const char* name;
  std::vector<std::string> options;
  std::string base;
  bool quic = false;
  bool layer4 = false;  // the size is an option of get, not the path
};

const std::vector<Protocol>& protocols() {
  static const std::string host = std::string("://") + EmulatedLink::kServer;
  static const std::vector<Protocol> all{
      {"HTTP/1.1", {}, "http" + host + ":8080"},
      {"h2c", {"-h2c"}, "http" + host + ":8081"},
      {"HTTPS/1.1", {"-k"}, "https" + host + ":8443"},
      {"HTTP/2 TLS", {"-http2", "-k"}, "https" + host + ":8443"},
      {"HTTP/3", {"-http3", "-k"}, "https" + host + ":8444", true},
      {"tcp", {}, "tcp" + host + ":9000", false, true},
      {"tls", {"-k"}, "tcp" + host + ":9003", false, true},
      {"quic", {"-k"}, "quic" + host + ":9001", true, true},
      {"quic2", {"-k"}, "quic2" + host + ":9002", true, true},
  };
  return all;
}

class RealPaths : public ::testing::TestWithParam<Path> {
 protected:
  static void SetUpTestSuite() {
    link_ = new EmulatedLink;
    if (!link_->Unavailable().empty()) return;
    std::vector<std::vector<std::string>> servers{
        {"-p", "8080"},         {"-p", "8081", "-h2c"},      {"-p", "8443", "-self"},
        {"-p", "8444", "-http3"}, {"-p", "9000", "-P", "tcp"}, {"-p", "9003", "-P", "tcp", "-self"},
        {"-p", "9001", "-P", "quic"}, {"-p", "9002", "-P", "quic2"}};
    for (auto& options : servers) options = concat({"-m", "60"}, options);
    failed_ = link_->StartServers(servers);
  }
  static void TearDownTestSuite() {
    delete link_;
    link_ = nullptr;
  }
  void SetUp() override {
    if (!link_->Unavailable().empty()) GTEST_SKIP() << link_->Unavailable();
    ASSERT_TRUE(failed_.empty()) << failed_;
  }

  // The JSON record of the run's one transfer, sampled every rate; null
  // (and a failure with the program's errors) when there is none.
  static boost::json::value record(const std::vector<std::string>& command, const std::string& rate = "500ms") {
    std::string json = tempPath("path.json");
    auto r = RunProgram("ip",
                        link_->InClient(concat({TarvikPath(), "-nocolor", "-text", "", "-json", json, "-rate", rate},
                                               command)),
                        RunOptions{.timeoutSeconds = kSeconds + 30});
    std::error_code ec;
    auto report = boost::json::parse(slurp(json), ec);
    std::remove(json.c_str());
    if (ec || report.at("Results").as_array().empty()) {
      ADD_FAILURE() << "no record: " << r.err;
      return nullptr;
    }
    return report.at("Results").as_array()[0];
  }

  static EmulatedLink* link_;
  static std::string failed_;
};

EmulatedLink* RealPaths::link_ = nullptr;
std::string RealPaths::failed_;

double mbit(double bytes, double nanoseconds) { return bytes * 8 / nanoseconds * 1e3; }

// The packets lost at random or dropped by the queue in one direction
// between two counts.
uint64_t lost(const Counts& from, const Counts& to, bool down) {
  const Flow &a = down ? from.down : from.up, &b = down ? to.down : to.up;
  return b.lost + b.dropped - a.lost - a.dropped;
}

// The transport's view in a record is the path's: its smallest round trip
// within a fifth of the path's, its smoothed one no shorter and no longer
// than the path with a full queue (a fifth and a held acknowledgement to
// spare); a sender saw
// losses (TCP's retransmissions, QUIC's packets declared lost) where the
// emulator lost or dropped its packets, and none where it did not. (A
// download's client only receives: its losses are the server's to see.)
void transportView(const boost::json::value& res, const Path& path, bool get, bool quic, uint64_t lost,
                   const std::string& what) {
  const auto& r = res.as_object();
  ASSERT_TRUE(r.contains("rtt") && r.contains("minrtt") && r.contains("cwnd") && r.contains("congestion"))
      << what << ": " << boost::json::serialize(res);
  double rtt = static_cast<double>(num(res, "rtt")) / 1e6, minRTT = static_cast<double>(num(res, "minrtt")) / 1e6;
  EXPECT_NEAR(minRTT, path.rttMs, path.rttMs * 0.2) << what;
  EXPECT_GE(rtt, path.rttMs * 0.8) << what;
  // A receiver may hold its acknowledgement (TCP up to 40 ms, QUIC 25 ms),
  // and a sample includes that.
  EXPECT_LE(rtt, (path.rttMs + path.queueMs) * 1.2 + 40) << what;
  EXPECT_GT(num(res, "cwnd"), 0) << what;
  if (get) return;
  int64_t losses = num(res, quic ? "lostpackets" : "retransmits");
  if (lost > 0) {
    EXPECT_GT(losses, 0) << what << ": the emulator lost " << lost;
  } else {
    EXPECT_EQ(losses, 0) << what << ": the emulator lost none";
  }
}

// Each protocol's time-limited download and upload reports what arrived.
// Over TCP the emulator follows each flow's sequence numbers and counts the
// bytes that reached the far end in order, what the receiver could read:
// the figure is within 2 % of that in the record's own time (an upload
// counts what the server acknowledged by the cut: what arrived half a
// round trip before). QUIC is encrypted, so there the figure is never more
// than what arrived, and within 2 % of it or of iperf3's on the same path;
// data that waits behind a lost packet at the cut is not the receiver's yet,
// so on a path with loss the figure may be below both.
// After a cut, nothing the sender still held crosses the link: only what
// was already on its way (the path's round trip and queue at its rate).
TEST_P(RealPaths, EveryProtocolReportsWhatArrived) {
  const Path& path = GetParam();
  link_->Shape(path);
  auto reference = [](bool down) {
    auto j = link_->Iperf3(down ? std::vector<std::string>{"-R"} : std::vector<std::string>{}, kSeconds);
    return j.is_null() ? 0.0 : j.at("end").at("sum_received").at("bits_per_second").to_number<double>() / 1e6;
  };
  double down = reference(true), up = reference(false);
  ASSERT_GT(down, 0);
  ASSERT_GT(up, 0);
  const double onTheWay = path.mbit * 1e6 / 8 * (path.rttMs + path.queueMs) / 1e3 * 1.1 + 64 * 1024;
  std::string m = std::to_string(kSeconds);
  for (const auto& p : protocols()) {
    for (bool get : {true, false}) {
      std::vector<std::string> command = concat({get ? "get" : "put", "-m", m}, p.options);
      if (get && p.layer4) {
        command = concat(command, {"-size", "10G", p.base + "/"});
      } else {
        command = concat(command, get ? std::vector<std::string>{p.base + "/10G"}
                                      : std::vector<std::string>{p.base + "/", "10G"});
      }
      std::string what = std::string(p.name) + (get ? " get" : " put") + " on " + path.Name();
      auto before = link_->WaitIdle();
      auto res = record(command);
      ASSERT_FALSE(res.is_null()) << what;
      double bytes = static_cast<double>(num(res, get ? "rxbytes" : "txbytes"));
      double duration = static_cast<double>(num(res, "duration"));
      int64_t start = EpochNanos(str(res, "date"));
      int64_t end = start + static_cast<int64_t>(duration);
      int64_t counted = end - (get ? 0 : static_cast<int64_t>(path.rttMs * 5e5));
      const uint64_t lostHere = lost(before, link_->Now(), get);  // the transfer's packets lost or dropped
      double got = mbit(bytes, duration), tcp = (get ? down : up) * (p.quic ? kQUICPerTCP : 1.0);
      std::ostringstream row;
      row << what << ": " << got << " Mbit/s; iperf3 " << tcp << ", ";
      if (!p.quic) {
        double arrived = mbit(link_->Delivered(get, start, counted, true), duration);
        row << "arrived in order " << arrived;
        EXPECT_NEAR(got / arrived, 1.0, 0.02) << row.str();
      } else {
        double arrived = mbit(link_->Delivered(get, start, counted) * kQUICPerUDP, duration);
        row << "arrived " << arrived;
        EXPECT_LE(got, arrived * 1.02) << row.str();
        // With nothing lost there are no holes: all that arrived is the
        // receiver's.
        if (lostHere == 0) {
          EXPECT_TRUE(std::abs(got / tcp - 1) <= 0.02 || std::abs(got / arrived - 1) <= 0.02) << row.str();
        } else {
          row << " (" << lostHere << " packets lost)";
        }
      }
      transportView(res, path, get, p.quic, lostHere, what);
      auto idle = link_->WaitIdle();
      double after = link_->Delivered(get, end, idle.at);
      row << "; " << after << " bytes after the end";
      EXPECT_LE(after, onTheWay) << row.str();
      // For bench/paths.sh: the path, the protocol, the direction, the
      // figure and the transport's smoothed round trip (ms, when known).
      row << "; rtt " << (res.as_object().contains("rtt") ? num(res, "rtt") / 1e6 : 0) << " ms, min "
          << (res.as_object().contains("minrtt") ? num(res, "minrtt") / 1e6 : 0) << " ms, "
          << (res.as_object().contains(p.quic ? "lostpackets" : "retransmits") ? num(res, p.quic ? "lostpackets" : "retransmits") : -1)
          << (p.quic ? " lost" : " retransmits");
      std::cout << "row|" << path.Name() << "|" << p.name << "|" << (get ? "get" : "put") << "|" << got << "|"
                << (res.as_object().contains("rtt") ? std::to_string(num(res, "rtt") / 1e6) : "") << "\n"
                << row.str() << "\n";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, RealPaths,
                         ::testing::Values(Path{.mbit = 100, .rttMs = 40, .queueMs = 40},
                                           Path{.mbit = 50, .rttMs = 100, .lossPercent = 0.5, .queueMs = 100},
                                           Path{.mbit = 20, .rttMs = 20, .queueMs = 250}),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return std::to_string(static_cast<int>(info.param.mbit)) + "mbit_" +
                                  std::to_string(static_cast<int>(info.param.rttMs)) + "ms" +
                                  (info.param.lossPercent > 0 ? "_loss" : "") +
                                  (info.param.queueMs > info.param.rttMs * 2 ? "_deepqueue" : "");
                         });

}  // namespace

namespace {

// A path that keeps 12.5 MB in flight, as 500 Mbit/s over 200 ms does:
// HTTP/2's flow control no longer holds a download below the link there.
// Once BBR has opened up (its start-up takes seconds at this round trip),
// a second of h2c carries what iperf3's TCP carries; the former 8 MiB
// stream window held it to 8 MiB a round trip. The path is 250 Mbit/s over
// 400 ms: at 500 Mbit/s the emulator alone takes one of the machine's two
// processors. QUIC's windows were not the limit at this size (its former
// 16 MiB stream window allowed 335 Mbit/s at 400 ms); its engines'
// controllers are (CUBIC opens up far slower than a test; BBRv2 swings
// between half the link and all of it there).
class LongFatPath : public RealPaths {};

TEST_F(LongFatPath, NoWindowOfOursHoldsADownloadBelowTheLink) {
  link_->Shape(Path{.mbit = 250, .rttMs = 400, .queueMs = 400});
  auto iperf = link_->Iperf3({"-R"}, 8);
  ASSERT_FALSE(iperf.is_null());
  // What TCP carries once open: iperf3's last three seconds.
  const auto& intervals = iperf.at("intervals").as_array();
  ASSERT_GE(intervals.size(), 3u);
  double open = 0;
  for (size_t i = intervals.size() - 3; i < intervals.size(); i++) {
    open += intervals[i].at("sum").at("bits_per_second").to_number<double>() / 1e6 / 3;
  }
  const std::string host = std::string("://") + EmulatedLink::kServer;
  struct Case {
    const char* name;
    std::vector<std::string> target;
    double scale = 1.0;
  } cases[] = {
      {"h2c", {"-h2c", "http" + host + ":8081/10G"}},
  };
  for (const auto& c : cases) {
    link_->WaitIdle();
    auto res = record(concat({"get", "-m", "8"}, c.target), "1s");
    ASSERT_FALSE(res.is_null()) << c.name;
    double fastest = 0;
    std::vector<double> seconds;
    for (const auto& sample : res.at("Samples").as_array()) {
      seconds.push_back(mbit(static_cast<double>(num(sample, "rxbytes")), sample.at("duration").to_number<double>() * 1e9));
      fastest = std::max(fastest, seconds.back());
    }
    EXPECT_GE(fastest, open * c.scale * 0.9) << c.name << " " << ::testing::PrintToString(seconds)
                                             << " Mbit/s a second; iperf3 " << open;
  }
}

}  // namespace
