// Figures on a shaped link: `tarvik server` in one network namespace, the
// clients in another, and between them a third that holds the link: a
// bridge whose two ports are shaped with `tc tbf`, one for each direction.
// Each time-limited transfer must report what iperf3's receiver measures on
// the same link. Needs root (namespaces and tc): skipped with the reason
// otherwise.
//
// The shaping sits between the hosts, as a link's bottleneck does, and not
// on the senders' own interfaces: there a full tbf queue refuses a packet to
// the sender's own TCP, which takes a refused retransmission as never sent.
// When the start of a transfer overfilled the queue, everything then in
// flight had been refused and only a retransmission timeout (about 250 ms,
// 0.8 s into the transfer) restarted it: about one upload in three of ours
// and one in twenty of iperf3's read 6-7 % low, what the link really
// carried that time, and the figures missed iperf3's better runs. Packets
// lost between the hosts are recovered from the acknowledgements instead.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "peers.h"

namespace {

using namespace testsupport;

constexpr int kRateMbit = 10;
constexpr int kSeconds = 4;

class ShapedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    std::string tag = std::to_string(getpid());
    server_ = "tv-s-" + tag;
    client_ = "tv-c-" + tag;
    link_ = "tv-l-" + tag;
    // tv-ls faces the server and tv-lc the client: each shapes what goes
    // out towards its host.
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", server_},
        {"netns", "add", client_},
        {"netns", "add", link_},
        {"link", "add", "tv-s", "netns", server_, "type", "veth", "peer", "name", "tv-ls", "netns", link_},
        {"link", "add", "tv-c", "netns", client_, "type", "veth", "peer", "name", "tv-lc", "netns", link_},
        {"-n", link_, "link", "add", "tv-br", "type", "bridge"},
        {"-n", link_, "link", "set", "tv-ls", "master", "tv-br", "up"},
        {"-n", link_, "link", "set", "tv-lc", "master", "tv-br", "up"},
        {"-n", link_, "link", "set", "tv-br", "up"},
        {"-n", server_, "addr", "add", "10.79.0.1/24", "dev", "tv-s"},
        {"-n", client_, "addr", "add", "10.79.0.2/24", "dev", "tv-c"},
        {"-n", server_, "link", "set", "tv-s", "up"},
        {"-n", client_, "link", "set", "tv-c", "up"},
        {"-n", server_, "link", "set", "lo", "up"},
        {"-n", client_, "link", "set", "lo", "up"},
    };
    for (const auto& s : steps) {
      auto r = RunProgram("ip", s);
      if (r.status != 0) GTEST_SKIP() << "cannot make the namespaces here: ip " << s[0] << " " << s[1] << ": " << r.err;
      made_ = true;
    }
    for (const char* dev : {"tv-ls", "tv-lc"}) {
      auto r = RunProgram("ip", {"netns", "exec", link_, "tc", "qdisc", "replace", "dev", dev, "root", "tbf", "rate",
                                 std::to_string(kRateMbit) + "mbit", "burst", "32kbit", "latency", "100ms"});
      if (r.status != 0) GTEST_SKIP() << "cannot shape the link with tc tbf: " << r.err;
    }
  }
  void TearDown() override {
    if (!made_) return;
    for (const auto& ns : {server_, client_, link_}) {
      auto pids = RunProgram("ip", {"netns", "pids", ns});
      std::istringstream in(pids.out);
      for (std::string pid; in >> pid;) RunProgram("kill", {pid});
    }
    for (const auto& ns : {server_, client_, link_}) RunProgram("ip", {"netns", "del", ns});
  }

  // iperf3's receiver figure in Mbit/s, upload (reverse: download).
  double iperf(bool reverse) {
    std::vector<std::string> args{"netns", "exec", client_, "iperf3", "-c", "10.79.0.1", "-p", "5201",
                                  "-t", std::to_string(kSeconds), "-J"};
    if (reverse) args.push_back("-R");
    auto r = RunProgram("ip", args, RunOptions{.timeoutSeconds = 30});
    EXPECT_EQ(r.status, 0) << r.err;
    std::error_code ec;
    auto j = boost::json::parse(r.out, ec);
    if (ec) return 0;
    return j.at("end").at("sum_received").at("bits_per_second").to_number<double>() / 1e6;
  }

  // The rate tarvik reports for a time-limited run, in Mbit/s.
  double tarvik(const std::vector<std::string>& command, const char* key) {
    auto res = result(command);
    if (res.is_null()) return 0;
    return num(res, key) * 8.0 / (num(res, "duration") / 1e9) / 1e6;
  }

  // The JSON record of the run's one transfer; null when there is none.
  boost::json::value result(const std::vector<std::string>& command, const std::string& rate = "0s") {
    std::string json = tempPath("shaped.json");
    auto r = RunProgram("ip",
                        concat({"netns", "exec", client_, TarvikPath(), "-nocolor", "-text", "", "-json", json,
                                "-rate", rate},
                               command),
                        RunOptions{.timeoutSeconds = 30});
    std::error_code ec;
    auto report = boost::json::parse(slurp(json), ec);
    std::remove(json.c_str());
    if (ec) {
      ADD_FAILURE() << "no report: " << r.err;
      return nullptr;
    }
    const auto& res = report.at("Results").as_array();
    if (res.empty()) {
      ADD_FAILURE() << "no result: " << r.err;
      return nullptr;
    }
    return res[0];
  }

  std::string server_, client_, link_;
  bool made_ = false;
};

// Every protocol's time-limited download and upload reports what iperf3's
// receiver measures on the same link. An upload cut by its time limit
// counts what the server acknowledged, not what sat in the socket's
// buffers (which read 13 % above what the link can carry), and the bytes
// a cut connection still held never reach the link after it (they made
// the next upload on the link read up to 17 % low).
TEST_F(ShapedLink, TimeLimitedTransfersReportWhatArrived) {
  Background iperfd("ip", {"netns", "exec", server_, "iperf3", "-s", "-B", "10.79.0.1", "-p", "5201"});
  // Clear text, h2c, TLS offering HTTP/2 and HTTP/1.1, HTTP/3, and the
  // layer-4 servers.
  std::vector<std::vector<std::string>> servers{{"-p", "8080"},           {"-p", "8081", "-h2c"},
                                                {"-p", "8443", "-self"},  {"-p", "8444", "-http3"},
                                                {"-p", "9000", "-P", "tcp"}, {"-p", "9001", "-P", "quic"},
                                                {"-p", "9002", "-P", "quic2"}};
  std::vector<std::unique_ptr<Background>> running;
  for (const auto& options : servers) {
    running.push_back(std::make_unique<Background>(
        "ip", concat({"netns", "exec", server_, TarvikPath(), "-nocolor", "server", "-a", "10.79.0.1", "-m", "60"},
                     options)));
    ASSERT_FALSE(running.back()->WaitForLine("listening").empty()) << running.back()->Stderr();
  }
  sleep(1);  // iperf3 says nothing when it is ready
  // The reference is the better of two runs: what the link carries. One
  // run alone read 6 % low once, on a machine busy with other tests, and
  // every figure measured against it missed.
  double down = std::max(iperf(true), iperf(true)), up = std::max(iperf(false), iperf(false));
  ASSERT_GT(down, 0);
  ASSERT_GT(up, 0);

  // QUIC carries less per frame than TCP: 1,409 stream bytes in a
  // 1,452-byte UDP payload (a 16-byte connection ID, a 2-byte packet
  // number, a 16-byte AEAD tag, the STREAM frame's header), 1,494 bytes on
  // the wire, against TCP's 1,448 in 1,514. Its reference is iperf3's
  // figure scaled by the two.
  const double quic = (1409.0 / 1494) / (1448.0 / 1514);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* base;
    double scale = 1.0;
    bool layer4 = false;  // the size is an option of get, not the path
    // QUIC rows read 1-2 % low in 4 s runs (handshake and start-up inside
    // the clock; not explained further yet).
    double tolerance = 0.01;
  };
  std::vector<Case> cases{{"HTTP/1.1", {}, "http://10.79.0.1:8080"},
                          {"h2c", {"-h2c"}, "http://10.79.0.1:8081"},
                          {"HTTPS/1.1", {"-k"}, "https://10.79.0.1:8443"},
                          {"HTTP/2 TLS", {"-http2", "-k"}, "https://10.79.0.1:8443"},
                          {"HTTP/3", {"-http3", "-k"}, "https://10.79.0.1:8444", quic, false, 0.02},
                          {"tcp", {}, "tcp://10.79.0.1:9000", 1.0, true},
                          {"quic", {"-k"}, "quic://10.79.0.1:9001", quic, true, 0.02},
                          {"quic2", {"-k"}, "quic2://10.79.0.1:9002", quic, true, 0.02}};
  std::string m = std::to_string(kSeconds);
  // A run that other work on the machine slows (a handshake's signature
  // waiting for the processor) reads low: each figure gets up to three runs
  // before it counts as a miss. A bias shows in all of them. The figures of
  // every run are printed, so that a retry that was needed shows.
  for (const auto& c : cases) {
    auto within = [&c](double got, double want) { return std::abs(got / want - 1.0) <= c.tolerance; };
    std::vector<double> gets, puts;
    boost::json::value res;
    double wantGet = down * c.scale, wantPut = up * c.scale;
    for (int run = 0; run < 3 && (gets.empty() || !within(gets.back(), wantGet)); run++) {
      std::vector<std::string> target{std::string(c.base) + "/10G"};
      if (c.layer4) target = {"-size", "10G", std::string(c.base) + "/"};
      gets.push_back(tarvik(concat(concat({"get", "-m", m}, c.options), target), "rxbytes"));
    }
    for (int run = 0; run < 3 && (puts.empty() || !within(puts.back(), wantPut)); run++) {
      res = result(concat(concat({"put", "-m", m}, c.options), {std::string(c.base) + "/", "10G"}), "500ms");
      ASSERT_FALSE(res.is_null());
      puts.push_back(num(res, "txbytes") * 8.0 / (num(res, "duration") / 1e9) / 1e6);
    }
    // Every run above the reference: it was the reference's run that met a
    // loss (a retransmission timeout reads 5 % low). The best of one more
    // counts; a figure above what the link carries still misses.
    auto allAbove = [&within](const std::vector<double>& runs, double want) {
      return std::all_of(runs.begin(), runs.end(), [&](double x) { return x > want && !within(x, want); });
    };
    if (allAbove(gets, wantGet)) {
      down = std::max(down, iperf(true));
      wantGet = down * c.scale;
    }
    if (allAbove(puts, wantPut)) {
      up = std::max(up, iperf(false));
      wantPut = up * c.scale;
    }
    EXPECT_TRUE(within(gets.back(), wantGet))
        << c.name << " get " << ::testing::PrintToString(gets) << " Mbit/s, want " << wantGet << " (iperf3 -R " << down << ")";
    EXPECT_TRUE(within(puts.back(), wantPut))
        << c.name << " put " << ::testing::PrintToString(puts) << " Mbit/s, want " << wantPut << " (iperf3 " << up << ")";
    std::cout << c.name << ": get " << ::testing::PrintToString(gets) << " want " << wantGet << ", put "
              << ::testing::PrintToString(puts) << " want " << wantPut << " Mbit/s\n";
    // The samples count what arrived too: by the end of no sample has more
    // arrived than the link carries in that time (before, the start of an
    // upload showed a burst into the socket's buffer). A loss can hold the
    // count back for a sample and let the next catch up: the sum is what
    // the link bounds.
    double sent = 0, elapsed = 0;
    for (const auto& sample : res.at("Samples").as_array()) {
      sent += static_cast<double>(num(sample, "txbytes"));
      elapsed += sample.at("duration").to_number<double>();
      EXPECT_LT(sent * 8 / 1e6, up * 1.02 * elapsed + 0.5) << c.name << " after " << elapsed << " s";
    }
  }
}

// The queue that a download fills on the shaped link (tbf holds up to
// 100 ms) shows in the round trips of the latency probe: well above the
// idle ones. A loss-based controller fills it, whatever the machine's
// default.
TEST_F(ShapedLink, LatencyUnderLoadShowsTheQueue) {
  Background server("ip", {"netns", "exec", server_, TarvikPath(), "-nocolor", "server", "-a", "10.79.0.1", "-p",
                           "8080", "-m", "60", "-cc", "cubic"});
  ASSERT_FALSE(server.WaitForLine("listening on").empty()) << server.Stderr();
  auto res = result({"get", "-latency", "-m", "3", "http://10.79.0.1:8080/10G"});
  ASSERT_FALSE(res.is_null());
  int64_t idle = num(res, "idlelatency"), loaded = num(res, "loadedlatency"), p90 = num(res, "loadedlatency90");
  EXPECT_GT(idle, 0);
  EXPECT_GT(num(res, "latencyprobes"), 10);
  EXPECT_GT(loaded, 2'000'000) << "loaded " << loaded << " ns, idle " << idle;
  EXPECT_GT(loaded, 10 * idle) << "loaded " << loaded << " ns, idle " << idle;
  EXPECT_GE(p90, loaded);
}

}  // namespace
