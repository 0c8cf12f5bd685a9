// The congestion controller a transfer asks for is the one that ran, on an
// emulated path: at 20 Mbit/s with a 250 ms drop-tail queue a CUBIC
// download fills the queue and every round trip beside it waits there,
// where BBR keeps the queue short; each record names its controller.
// Needs root and TUN devices: skipped with the reason otherwise.
//
// The table of every controller on two paths (bench/congestion.sh) is the
// disabled test here: --gtest_also_run_disabled_tests runs it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>
#include <memory>

#include "link.h"
#include "peers.h"

namespace {

using namespace testsupport;

// One controller on one transport: a server of its own chooses it for
// what it sends (the download), the client for its side.
struct Controller {
  std::string name;
  bool quic;  // HTTP/3, else HTTP/1.1 over TCP
  int port;
  std::string Label() const { return (quic ? "HTTP/3 " : "HTTP/1.1 ") + name; }
  std::string URL() const {
    return std::string(quic ? "https://" : "http://") + EmulatedLink::kServer + ":" + std::to_string(port);
  }
};

const std::vector<Controller>& controllers() {
  static const std::vector<Controller> all{
      {"reno", false, 8081}, {"cubic", false, 8082}, {"bbr", false, 8083}, {"cubic", true, 8444}, {"bbr2", true, 8445},
  };
  return all;
}

const Controller& find(const std::string& name, bool quic) {
  for (const auto& c : controllers()) {
    if (c.name == name && c.quic == quic) return c;
  }
  throw std::logic_error("no controller " + name);
}

class CongestionOnALink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    link_ = new EmulatedLink;
    if (!link_->Unavailable().empty()) return;
    std::vector<std::vector<std::string>> servers;
    for (const auto& c : controllers()) {
      servers.push_back({"-p", std::to_string(c.port), "-m", "60", "-cc", c.name});
      if (c.quic) servers.back().push_back("-http3");
    }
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

  // The record of a time-limited download under c on path, with the
  // latency probed beside it; null (and a failure) when there is none.
  static boost::json::value download(const Controller& c, const Path& path, int seconds) {
    link_->Shape(path);
    link_->WaitIdle();
    std::string json = tempPath("congestion.json");
    std::vector<std::string> command{TarvikPath(), "-nocolor", "-text", "", "-json", json, "get", "-k", "-cc", c.name,
                                     "-latency", "-m", std::to_string(seconds)};
    if (c.quic) command.push_back("-http3");
    command.push_back(c.URL() + "/8G");
    auto r = RunProgram("ip", link_->InClient(command), RunOptions{.timeoutSeconds = seconds + 30});
    std::error_code ec;
    auto report = boost::json::parse(slurp(json), ec);
    std::remove(json.c_str());
    if (ec || report.at("Results").as_array().empty()) {
      ADD_FAILURE() << c.Label() << ": no record: " << r.err;
      return nullptr;
    }
    auto record = report.at("Results").as_array()[0];
    EXPECT_EQ(str(record, "congestion"), c.name) << c.Label();
    std::cout << "row|" << path.Name() << "|" << c.Label() << "|" << num(record, "rxbps") / 1e6 << "|"
              << num(record, "loadedlatency") / 1e6 << "|" << num(record, "idlelatency") / 1e6 << "\n";
    return record;
  }

  static EmulatedLink* link_;
  static std::string failed_;
};

EmulatedLink* CongestionOnALink::link_ = nullptr;
std::string CongestionOnALink::failed_;

const Path kDeepQueue{.mbit = 20, .rttMs = 20, .queueMs = 250};

// Both fill the link; CUBIC's round trips wait in the queue it fills (up
// to 250 ms on top of the path's 20), BBR's only a few ms longer than the
// path. Measured here over 8 s: CUBIC 145-147 ms, BBR 24 ms, 20 ms idle
// (over 6 s CUBIC 113 ms: its first seconds fill the queue).
TEST_F(CongestionOnALink, CubicFillsADeepQueueBBRDoesNot) {
  auto cubic = download(find("cubic", false), kDeepQueue, 8);
  auto bbr = download(find("bbr", false), kDeepQueue, 8);
  ASSERT_FALSE(cubic.is_null() || bbr.is_null());
  for (const auto* r : {&cubic, &bbr}) EXPECT_GT(num(*r, "rxbps"), 0.8 * 20e6) << boost::json::serialize(*r);
  EXPECT_GT(num(cubic, "loadedlatency"), 3 * num(bbr, "loadedlatency"));
  EXPECT_LT(num(bbr, "loadedlatency"), 2 * num(bbr, "idlelatency"));
}

// Every controller on the deep queue and on 100 Mbit/s with 40 ms: the rows
// of the README's table.
TEST_F(CongestionOnALink, DISABLED_Table) {
  for (const Path& path : {kDeepQueue, Path{.mbit = 100, .rttMs = 40, .queueMs = 40}}) {
    for (const auto& c : controllers()) download(c, path, 8);
  }
}

}  // namespace
