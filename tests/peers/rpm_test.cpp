// The rpm command against our own speed-test server: over HTTP/2, HTTP/3
// and HTTP/1.1 (the kernel's round trip standing in for self probes), both
// directions at once and one after the other; then a configuration that is
// not one, a server that cuts the load, and command lines that are wrong.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>

#include "peers.h"

namespace {

using namespace testsupport;

// Short tests: quarter-second intervals, three seconds each.
const std::vector<std::string> kQuick = {"-self", "-m", "3", "-interval", "250ms"};

struct RPMRun {
  RunOutput run;
  boost::json::object record;  // the report's responsiveness record
};

RPMRun rpm(const std::vector<std::string>& args) {
  Outcome o = tarvik(concat({"rpm"}, args));
  EXPECT_TRUE(o.results.empty()) << "the test is no transfer of its own";
  return {o.run, o.RPMRecord()};
}

double number(const boost::json::value& v, const char* key) { return v.as_object().at(key).to_number<double>(); }

struct Protocol {
  const char* name;
  std::vector<std::string> server, client;
  std::string proto;
  std::set<std::string> probeKinds;
  std::vector<const char*> foreignParts;  // measured by every foreign probe
  const char* absentPart;                 // never measured
};

const Protocol kProtocols[] = {
    {"HTTP/2", {"-http2", "-self"}, {"-http2"}, "HTTP/2.0", {"foreign", "self"}, {"tcp", "tls", "http"}, "quic"},
    {"HTTP/3", {"-http3", "-self"}, {"-http3"}, "HTTP/3.0", {"foreign", "self"}, {"quic", "http"}, "tcp"},
    {"HTTP/1.1", {"-http1.1", "-self"}, {"-http1.1"}, "HTTP/1.1", {"foreign", "tcpinfo"}, {"tcp", "tls", "http"},
     "quic"},
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

// One test of a result: its figures are there and agree with its samples.
void checkTest(const boost::json::object& t, const std::string& direction, const Protocol& p) {
  SCOPED_TRACE(direction);
  EXPECT_EQ(t.at("direction").as_string(), direction);
  double rpmValue = number(t, "rpm");
  EXPECT_GT(rpmValue, 0);
  EXPECT_TRUE(std::set<std::string>({"Poor", "Fair", "Good", "Excellent"}).count(std::string(t.at("grade").as_string())));
  EXPECT_TRUE(std::set<std::string>({"Low", "Medium", "High"}).count(std::string(t.at("confidence").as_string())));
  EXPECT_NEAR(rpmValue, (number(t, "foreignrpm") + number(t, "loadedrpm")) / 2, 1e-6 * rpmValue);
  bool down = direction != "upload", up = direction != "download";
  EXPECT_EQ(number(t, "rxbps") > 0, down);
  EXPECT_EQ(number(t, "txbps") > 0, up);
  const auto& intervals = t.at("Intervals").as_array();
  ASSERT_FALSE(intervals.empty());
  EXPECT_LE(intervals.size(), 12u);  // 3 s of 250 ms intervals
  int64_t rx = 0, tx = 0;
  for (const auto& iv : intervals) {
    rx += static_cast<int64_t>(number(iv, "rxbytes"));
    tx += static_cast<int64_t>(number(iv, "txbytes"));
  }
  EXPECT_EQ(rx > 0, down);
  EXPECT_EQ(tx > 0, up);
  // A connection is added each interval, up to the most of each direction.
  EXPECT_EQ(number(intervals.back(), down ? "connections" : "uploadconnections"),
            std::min<double>(16, static_cast<double>(intervals.size())));
  std::set<std::string> kinds;
  for (const auto& pv : t.at("Probes").as_array()) {
    const auto& pr = pv.as_object();
    std::string kind(pr.at("kind").as_string());
    kinds.insert(kind);
    EXPECT_LT(number(pr, "interval"), static_cast<double>(intervals.size()));
    EXPECT_GT(number(pr, "http"), 0) << kind;
    if (kind == "foreign") {
      for (const char* part : p.foreignParts) EXPECT_GT(pr.contains(part) ? number(pr, part) : 0, 0) << part;
      EXPECT_FALSE(pr.contains(p.absentPart)) << p.absentPart;
    }
  }
  EXPECT_EQ(kinds, p.probeKinds);
}

class RPMOwnServer : public ::testing::TestWithParam<Protocol> {};

TEST_P(RPMOwnServer, BothDirectionsAtOnce) {
  const Protocol& p = GetParam();
  Server server(concat(p.server, {"-m", "60"}));
  auto r = rpm(concat(concat(kQuick, p.client), {server.url()}));
  EXPECT_EQ(r.run.status, 0) << r.run.err;
  ASSERT_FALSE(r.record.empty());
  EXPECT_FALSE(r.record.contains("error")) << boost::json::serialize(r.record);
  EXPECT_EQ(r.record.at("protocol").as_string(), p.proto);
  EXPECT_EQ(r.record.at("tlsversion").as_string(), "TLS 1.3");
  EXPECT_EQ(r.record.at("mode").as_string(), "parallel");
  EXPECT_EQ(r.record.at("config").as_string(), server.url() + "/.well-known/nq");
  const auto& tests = r.record.at("Tests").as_array();
  ASSERT_EQ(tests.size(), 1u);
  checkTest(tests[0].as_object(), "both", p);
  EXPECT_TRUE(contains(r.run.out, "(" + p.proto + ", TLS 1.3)\n  responsiveness: ")) << r.run.out;
  EXPECT_TRUE(contains(r.run.out, " load connections, ")) << r.run.out;
}

INSTANTIATE_TEST_SUITE_P(Protocols, RPMOwnServer, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::erase_if(n, [](char c) { return c == '/' || c == '.'; });
                           return n;
                         });

TEST(RPM, OneDirectionAfterTheOther) {
  const Protocol& p = kProtocols[0];
  Server server(concat(p.server, {"-m", "60"}));
  auto r = rpm(concat(kQuick, {"-sequential", server.url()}));
  EXPECT_EQ(r.run.status, 0) << r.run.err;
  ASSERT_FALSE(r.record.empty());
  EXPECT_EQ(r.record.at("mode").as_string(), "sequential");
  const auto& tests = r.record.at("Tests").as_array();
  ASSERT_EQ(tests.size(), 2u);
  checkTest(tests[0].as_object(), "download", p);
  checkTest(tests[1].as_object(), "upload", p);
  EXPECT_TRUE(contains(r.run.out, "  download:\n    responsiveness: ")) << r.run.out;
  EXPECT_TRUE(contains(r.run.out, "  upload:\n    responsiveness: ")) << r.run.out;
}

// What cannot be a test fails with its reason, in the report and its
// record, and no result is printed.
TEST(RPM, FailuresSayWhy) {
  Server server({"-http2", "-self", "-m", "60"});
  // A server whose own time limit cuts the large download under way.
  Server cutting({"-http2", "-self", "-m", "1"});
  struct Case {
    const char* name;
    std::string target;
    std::string error;
  } cases[] = {
      {"no configuration there", server.url() + "/nothing", "rpm config: http status code: 404 Not Found"},
      // The payload is random bytes: a single one may be a digit, a
      // thousand are no JSON.
      {"not JSON", server.url() + "/1k", "rpm config: not JSON: "},
      {"nobody listens", "127.0.0.1:" + std::to_string(freePort()), "rpm config: "},
      {"the load ends early", cutting.url(), "load"},  // whichever direction the server cut first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rpm(concat(kQuick, {c.target}));
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    ASSERT_FALSE(r.record.empty());
    ASSERT_TRUE(r.record.contains("error"));
    std::string err(r.record.at("error").as_string());
    EXPECT_TRUE(contains(err, c.error)) << err;
    EXPECT_TRUE(contains(r.run.out, " failed: " + err + "\n")) << r.run.out;
    EXPECT_FALSE(contains(r.run.out, "responsiveness:")) << r.run.out;
  }
}

TEST(RPM, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "missing url argument"},
      {{"-http2", "-http3", "h"}, "specify only one HTTP version"},
      {{"-m", "0", "h"}, "the time limit (-m) cannot be zero"},
      {{"-interval", "10ms", "h"}, "the interval must be between 100ms and 1m"},
      {{"-connections", "0", "h"}, "-connections must be between 1 and 64"},
      {{"-connections", "65", "h"}, "-connections must be between 1 and 64"},
      {{"http://h:x/"}, "bad url"},
      {{"-a", "127.0.0.1:4000", "h"}, "-a takes an address or interface without a port"},
  };
  for (const auto& c : cases) {
    auto r = RunTarvik(concat({"rpm"}, c.args));
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_TRUE(contains(r.err + r.out, c.error)) << c.error << ": " << r.err;
  }
}

}  // namespace
