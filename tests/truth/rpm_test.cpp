// Responsiveness on an emulated link: at 20 Mbit/s a 250 ms drop-tail queue
// that the load fills makes every round trip wait, and a queue of about
// 20 packets does not; the round trip of a request on a connection of its
// own under load agrees with what `get -latency` measures on the same link.
// Needs root and TUN devices: skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>

#include "link.h"
#include "peers.h"

namespace {

using namespace testsupport;

const std::string kURL = std::string("https://") + EmulatedLink::kServer + ":8443";

class RPMOnALink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    link_ = new EmulatedLink;
    if (!link_->Unavailable().empty()) return;
    // A loss-based controller fills a drop-tail queue, as most senders do.
    failed_ = link_->StartServers({{"-p", "8443", "-http2", "-self", "-m", "120", "-cc", "cubic"}});
  }
  static void TearDownTestSuite() {
    delete link_;
    link_ = nullptr;
  }
  void SetUp() override {
    if (!link_->Unavailable().empty()) GTEST_SKIP() << link_->Unavailable();
    ASSERT_TRUE(failed_.empty()) << failed_;
  }

  // The report of a run in the client's namespace.
  static boost::json::object report(const std::vector<std::string>& command, int seconds) {
    std::string json = tempPath("rpm-link.json");
    auto r = RunProgram("ip", link_->InClient(concat({TarvikPath(), "-nocolor", "-text", "", "-json", json}, command)),
                        RunOptions{.timeoutSeconds = seconds + 30});
    std::error_code ec;
    auto v = boost::json::parse(slurp(json), ec);
    std::remove(json.c_str());
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "no report: " << r.err;
      return {};
    }
    return v.as_object();
  }
  // The download test of a sequential rpm run: the server sends its load.
  static boost::json::object download(const Path& path) {
    link_->Shape(path);
    link_->WaitIdle();
    // A load connection opened while the shallow queue is full may lose its
    // SYN twice (retransmitted after 1 s, then 2 s more): past the default
    // 2 s limit of a connect, which would end the test.
    auto r = report({"rpm", "-k", "-sequential", "-connect-timeout", "10s", "-m", "8", kURL}, 20);
    const auto* list = r.if_contains("Responsiveness");
    if (!list || list->as_array().empty()) {
      ADD_FAILURE() << "no responsiveness record: " << boost::json::serialize(r);
      return {};
    }
    const auto& record = list->as_array()[0].as_object();
    EXPECT_FALSE(record.contains("error")) << boost::json::serialize(record.at("error"));
    const auto& tests = record.at("Tests").as_array();
    if (tests.empty()) return {};
    auto t = tests[0].as_object();
    // What the test counted arrived: never more than the bytes the link
    // delivered in order in its time (those carry TLS and HTTP/2 framing
    // and the probes too), and most of them.
    int64_t from = EpochNanos(std::string(t.at("date").as_string()));
    int64_t to = from + t.at("duration").to_number<int64_t>();
    double counted = 0;
    for (const auto& iv : t.at("Intervals").as_array()) counted += iv.at("rxbytes").to_number<double>();
    double delivered = link_->Delivered(true, from, to, true);
    EXPECT_LE(counted, delivered) << path.Name();
    EXPECT_GE(counted, 0.85 * delivered) << path.Name();
    std::cout << path.Name() << ": counted " << counted << " bytes, the link delivered " << delivered << " in order\n";
    std::cout << path.Name() << ": " << t.at("rpm").to_number<double>() << " RPM (" << t.at("grade").as_string()
              << ", " << t.at("confidence").as_string() << "), foreign http "
              << t.at("http").to_number<double>() / 1e6 << " ms, self "
              << t.at("httploaded").to_number<double>() / 1e6 << " ms, " << t.at("rxbps").to_number<double>() / 1e6
              << " Mbit/s\n";
    return t;
  }

  static EmulatedLink* link_;
  static std::string failed_;
};

EmulatedLink* RPMOnALink::link_ = nullptr;
std::string RPMOnALink::failed_;

TEST_F(RPMOnALink, ADeepQueueIsPoorAShallowOneIsNot) {
  const Path deep{.mbit = 20, .rttMs = 20, .queueMs = 250};
  const Path shallow{.mbit = 20, .rttMs = 20, .queueMs = 12};  // 20 packets of 1,500 bytes
  auto d = download(deep);
  auto s = download(shallow);
  ASSERT_FALSE(d.empty());
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(d.at("grade").as_string(), "Poor");
  // A full shallow queue drops packets of the probes' handshakes too, and
  // a lost SYN or certificate waits for a retransmission timeout: the
  // shallow queue's RPM varies (335 to 787 measured), its round trip on
  // an open connection does not.
  EXPECT_GT(s.at("rpm").to_number<double>(), 2 * d.at("rpm").to_number<double>());
  EXPECT_LT(4 * s.at("http").to_number<double>(), d.at("http").to_number<double>());
  // The load filled the link both times.
  for (const auto* t : {&d, &s}) EXPECT_GT(t->at("rxbps").to_number<double>(), 0.8 * 20e6);
}

// A GET on a connection of its own under load (the foreign probes' HTTP
// round trip) waits in the same queue as `get -latency`'s requests, when
// the load is alike: several downloads keep a drop-tail queue full, where
// one CUBIC flow drains it by half after each loss. (A self probe waits
// behind its own connection's data in the server's send buffer as well.)
TEST_F(RPMOnALink, LoadedLatencyAgreesWithLatencyUnderLoad) {
  const Path deep{.mbit = 20, .rttMs = 20, .queueMs = 250};
  auto t = download(deep);
  ASSERT_FALSE(t.empty());
  link_->WaitIdle();
  auto r = report({"get", "-k", "-http2", "-n", "8", "-latency", "-m", "8", kURL + "/8G"}, 8);
  const auto& results = r.at("Results").as_array();
  ASSERT_EQ(results.size(), 8u);
  double latency = 0;
  for (const auto& res : results) {
    if (res.as_object().contains("loadedlatency")) latency = res.at("loadedlatency").to_number<double>() / 1e6;
  }
  double foreign = t.at("http").to_number<double>() / 1e6;
  std::cout << "get -latency: " << latency << " ms under load; rpm's foreign http " << foreign << " ms\n";
  EXPECT_NEAR(foreign, latency, 0.2 * latency);
}

}  // namespace
