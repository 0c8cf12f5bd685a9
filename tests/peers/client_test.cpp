// The HTTP client as users meet it: the real binary against our server,
// nginx and small Python peers that misbehave on purpose
// (fixtures/http_fixture.py), all over loopback. Each run writes its JSON
// report and its log of info records to files that the checks read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peers.h"

namespace {

using namespace testsupport;


TEST(Client, NamedServerWithTwoStreamsInEveryReportForm) {
  std::vector<std::string> road{"server", "-id", "s1", "get", "-n", "2", "tarvik://s1/100M"};
  // The row of the group: two streams of 100 MiB, named by the URL that the
  // name s1 became. Cells are separated by "|" in text and "│" in tables.
  std::string sep = " *(?:│|\\|) *";
  std::string row = "#1" + sep + "[0-9.]+ [kMG]?bps" + sep + "0 bps" + sep + "[0-9.]+" + sep + "209\\.7 MB" +
                    sep + "0 B" + sep +
                    R"(2 x get http://127\.0\.0\.1:([0-9]+)/100M - 1/1\(IPv4 - [0-9]+\.[0-9]{3} ms - HTTP/1\.1 - \))";

  // On a terminal: the table.
  auto table = RunTarvik(concat({"-nocolor"}, road), RunOptions{.terminal = true});
  EXPECT_EQ(table.status, 0);
  EXPECT_TRUE(contains(table.out, "│ Id │ Read speed │ Write speed │ Time │ Bytes read │ Bytes written │"))
      << table.out;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("│ " + row + " *│"))) << table.out;

  // Redirected: the text form.
  auto text = RunTarvik(concat({"-nocolor", "-text", "-"}, road));
  EXPECT_EQ(text.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text.out, m,
      std::regex("^batch #0:\n Id\\| Read speed\\| Write speed\\| Time\\| Bytes read\\| Bytes written\\|command\n " +
                 row + "\n\n$")))
      << text.out;
  // The port of the report is the one the server announced.
  EXPECT_TRUE(contains(text.err, "server s1 listening on http://127.0.0.1:" + m[1].str() + " (HTTP/1.1)"))
      << text.err;

  // JSON: the two members of the group, one per stream.
  auto json = RunTarvik(concat({"-nocolor", "-text", "", "-json", "-", "-formatV4", "1234"}, road));
  EXPECT_EQ(json.status, 0);
  auto report = boost::json::parse(json.out).as_object();
  EXPECT_EQ(report.at("version").as_int64(), 1);
  EXPECT_EQ(report.at("samplerate").as_int64(), 0);
  EXPECT_EQ(report.at("command").as_string(),
            "-nocolor -text  -json - -formatV4 1234 server -id s1 get -n 2 tarvik://s1/100M");
  auto& results = report.at("Results").as_array();
  ASSERT_EQ(results.size(), 2u) << json.out;
  std::set<int64_t> streams;
  int64_t bytes = 0;
  for (const auto& r : results) {
    EXPECT_EQ(str(r, "gid"), str(results[0], "gid"));
    EXPECT_EQ(str(r, "id"), str(r, "gid") + "." + std::to_string(num(r, "stream")));
    EXPECT_EQ(str(r, "batchname"), "#0");
    streams.insert(num(r, "stream"));
    bytes += num(r, "rxbytes");
    EXPECT_EQ(num(r, "txbytes"), 0);
    EXPECT_EQ(num(r, "loop"), 1);
    EXPECT_EQ(num(r, "loopmax"), 1);
    EXPECT_EQ(str(r, "protocol"), "HTTP/1.1");
    EXPECT_EQ(str(r, "tlsversion"), "");
    EXPECT_GT(num(r, "duration"), 0);
    EXPECT_GT(num(r, "rxbps"), 0);
    std::string remote = str(r, "remote");
    EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
    EXPECT_TRUE(contains(str(r, "command"), "get http://" + remote + "/100M - 1/1(IPv4 - "))
        << str(r, "command");
    EXPECT_EQ(str(r, "sourceaddr").rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(str(r, "interface"), "lo");
  }
  EXPECT_EQ(streams, (std::set<int64_t>{1, 2}));
  EXPECT_EQ(bytes, 2 * 100 * kMiB);
  EXPECT_FALSE(contains(json.err, "error")) << json.err;
}

TEST(Client, DownloadsAndUploadsWithOurServerAndNginx) {
  Server ours({});
  ASSERT_NE(ours.port(), 0);
  Nginx nginx;
  ASSERT_NE(nginx.port(), 0) << nginx.Stderr();
  struct Case {
    int port;
    std::vector<std::string> command;
    int64_t rx, tx;
    int loops;
  } cases[] = {
      {ours.port(), {"get", "-r", "2", ours.url() + "/10M"}, 20 * kMiB, 0, 2},
      {ours.port(), {"put", "-r", "2", ours.url() + "/", "10M"}, 0, 20 * kMiB, 2},
      {ours.port(), {"post", ours.url() + "/", "1m"}, 0, 1000000, 1},
      {ours.port(), {"put", "-size", "100k", "-url", ours.url() + "/put"}, 0, 100000, 1},
      {nginx.port(), {"get", "-r", "2", nginx.url() + "/10M"}, 20 * kMiB, 0, 2},
      {nginx.port(), {"put", "-r", "2", nginx.url() + "/sink", "10M"}, 0, 20 * kMiB, 2},
      {nginx.port(), {"post", nginx.url() + "/sink", "1m"}, 0, 1000000, 1},
  };
  for (const auto& c : cases) {
    std::string name = c.command[0] + " " + c.command.back();
    auto o = tarvik(c.command);
    EXPECT_EQ(o.run.status, 0) << name;
    EXPECT_EQ(o.Failure(), "") << name;
    ASSERT_EQ(o.results.size(), 1u) << name << o.run.err;
    const auto& r = o.results[0];
    EXPECT_EQ(num(r, "rxbytes"), c.rx) << name;
    EXPECT_EQ(num(r, "txbytes"), c.tx) << name;
    EXPECT_EQ(num(r, "loop"), c.loops) << name;
    EXPECT_EQ(num(r, "loopmax"), c.loops) << name;
    EXPECT_EQ(str(r, "protocol"), "HTTP/1.1") << name;
    EXPECT_EQ(str(r, "remote"), "127.0.0.1:" + std::to_string(c.port)) << name;
    if (c.command[0] == "get") {
      EXPECT_EQ(o.Ended("completed normally"), c.loops) << name;
    }
  }
  // nginx refuses an upload onto a static file: a failed transfer, the run
  // itself still ends well.
  auto refused = tarvik({"put", nginx.url() + "/10M", "1k"});
  EXPECT_EQ(refused.run.status, 0);
  EXPECT_EQ(refused.Failure(), "http status code: 405 Not Allowed") << refused.run.err;
  EXPECT_TRUE(refused.results.empty());
}

TEST(Client, RepeatReusesTheConnectionUnlessTheServerClosesIt) {
  struct Case {
    std::string mode;
    int connections;
    int warnings;  // "Repeat not reusing the connection", for loop index 2 only
  } cases[] = {
      {"status", 1, 0},
      {"close", 3, 1},
  };
  for (const auto& c : cases) {
    Fixture peer(c.mode);
    ASSERT_NE(peer.port(), 0);
    auto o = tarvik({"get", "-r", "3", peer.url() + "/1M"}, {"-trace"});
    EXPECT_EQ(o.run.status, 0);
    ASSERT_EQ(o.results.size(), 1u) << c.mode << o.run.err;
    EXPECT_EQ(num(o.results[0], "rxbytes"), 3 * kMiB) << c.mode;
    EXPECT_EQ(num(o.results[0], "loop"), 3) << c.mode;
    EXPECT_EQ(o.Ended("completed normally"), 3) << c.mode;
    EXPECT_EQ(count(o.run.err, "Repeat not reusing the connection"), c.warnings) << c.mode;
    EXPECT_EQ(count(o.run.err, "TRC connect start"), c.connections) << c.mode;
    EXPECT_EQ(count(o.run.err, "reused=true"), 3 - c.connections) << c.mode;
    std::string log = peer.Log();
    EXPECT_EQ(count(log, "connection from "), c.connections) << c.mode << ": " << log;
    EXPECT_EQ(count(log, "request: GET /1M HTTP/1.1"), 3) << c.mode << ": " << log;
  }
}

TEST(Client, DebugRecordsDescribeTheConnectionAndTheResponse) {
  Fixture peer("status");
  auto o = tarvik({"get", peer.url() + "/1M"}, {"-debug"});
  for (const std::string& record : std::vector<std::string>{
           "LocalAddr=127.0.0.1:",
           "RemoteAddr=127.0.0.1:" + peer.portText() + " |",
           "protocol=HTTP/1.1",
           "ContentLength=1048576 |",
           "ContentLength-Binary=\"1.0 MiB\" |",
           "ContentLength-Decimal=\"1.0 MB\" |",
           "copybuffer ended with 1048576 totalread",
       }) {
    EXPECT_TRUE(contains(o.run.err, record)) << record << "\n" << o.run.err;
  }
}

TEST(Client, TimeLimitEndsATransferAndFailsAnUnreachablePeer) {
  // A peer that stalls after its headers, and one whose port never
  // completes a handshake (as a filtered port on the way to a remote host).
  Fixture slow("slow"), hole("blackhole");
  ASSERT_NE(slow.port(), 0);
  ASSERT_NE(hole.port(), 0);

  // Connected: the normal end of a time-limited transfer, not an error.
  auto o = tarvik({"get", "-m", "1", slow.url() + "/1g"});
  EXPECT_EQ(o.run.status, 0);
  EXPECT_EQ(o.Ended("timer expired client side"), 1) << o.run.err;
  EXPECT_EQ(o.Failure(), "");
  ASSERT_EQ(o.results.size(), 1u);
  EXPECT_GT(num(o.results[0], "rxbytes"), 0);
  EXPECT_LT(num(o.results[0], "rxbytes"), 1000000);
  EXPECT_TRUE(contains(o.run.out, "|get " + slow.url() + "/1g - 1/1(IPv4 - ")) << o.run.out;

  // Never connected: expired, and the expiry is the transfer's error.
  o = tarvik({"get", "-m", "1", "-connect-timeout", "10s", hole.url() + "/1g"});
  EXPECT_EQ(o.run.status, 0);
  EXPECT_EQ(o.Records("timer expired client side"), 1) << o.run.err;
  EXPECT_TRUE(contains(o.Failure(), "deadline exceeded")) << o.run.err;
  EXPECT_FALSE(contains(o.run.out, "|get ")) << o.run.out;  // no row for a failed transfer

  // The connect limit alone, shorter than the transfer's: an error too.
  o = tarvik({"get", "-m", "10", "-connect-timeout", "300ms", hole.url() + "/1g"});
  EXPECT_NE(o.Failure(), "") << o.run.err;
  EXPECT_FALSE(contains(o.run.out, "|get ")) << o.run.out;
}

TEST(Client, ParallelStreamsAreBoundedAndCostLittleBeforeTheyConnect) {
  // Past the limit: refused at once, with the limit in the message.
  auto refused = RunTarvik({"-nocolor", "get", "-n", "20000", "-m", "2", "http://127.0.0.1:9/1M"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.out + refused.err, "too many parallel streams: -n 20000 (at most 1000)"))
      << refused.out << refused.err;
  // At the limit, against a port whose handshakes never complete: every
  // stream waits to connect until the time limit, and waiting costs little
  // (a download buffer is made when the answer comes).
  Fixture hole("blackhole");
  ASSERT_NE(hole.port(), 0);
  auto start = std::chrono::steady_clock::now();
  auto o = tarvik({"get", "-n", "1000", "-m", "2", "-connect-timeout", "10s", hole.url() + "/1g"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(contains(o.Failure(), "deadline exceeded")) << o.run.err;
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  // Before: 280 MB, a 256 KiB buffer per stream.
  EXPECT_LT(usage.ru_maxrss / 1024, 128) << "MiB at most in the client";
}

TEST(Client, FollowsRedirects) {
  Fixture peer("redirect");
  ASSERT_NE(peer.port(), 0);
  auto o = tarvik({"get", peer.url() + "/r/3"});
  EXPECT_EQ(o.run.status, 0);
  for (const char* step : {"/r/2", "/r/1", "/r/0"}) {
    EXPECT_EQ(o.Records("redirected to " + peer.url() + step), 1) << step << o.run.err;
  }
  ASSERT_EQ(o.results.size(), 1u);
  // Counted from the last location, which the report names.
  EXPECT_EQ(num(o.results[0], "rxbytes"), kMiB);
  EXPECT_EQ(str(o.results[0], "command").rfind("get " + peer.url() + "/r/0 - 1/1(IPv4 - ", 0), 0u)
      << str(o.results[0], "command");
  EXPECT_EQ(o.Ended("completed normally"), 1);

  // Every loop is redirected again and restarts the count; each one still
  // completes, and the last is what the report shows.
  o = tarvik({"get", "-r", "3", peer.url() + "/r/1"});
  EXPECT_EQ(o.Ended("completed normally"), 3) << o.run.err;
  ASSERT_EQ(o.results.size(), 1u);
  EXPECT_EQ(num(o.results[0], "loop"), 3);
  EXPECT_EQ(num(o.results[0], "rxbytes"), kMiB);

  std::string log = peer.Log();
  EXPECT_EQ(count(log, "request: GET /r/"), 4 + 3 * 2) << log;
}

// A peer that never gives a final answer fails the transfer: one that is
// silent, one that sends interim heads forever, HTTP/2 peers that never
// send HEADERS or refuse every request with GOAWAY, and a redirect loop
// (stopped at its 30th redirect). None of them is a 0 B success.
TEST(Client, NoFinalAnswerFailsTheTransfer) {
  std::string fixtures = std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/";
  struct Case {
    std::string script, mode;
    std::vector<std::string> get;
    std::string path, failure;
    int requests;  // requests the peer saw, 0 when not counted
  } cases[] = {
      {"http_fixture.py", "silent", {"get", "-m", "2"}, "/1g", "no response within 2s", 1},
      {"http_fixture.py", "processing", {"get", "-m", "2"}, "/1g", "no response within 2s", 1},
      {"http_fixture.py", "redirect", {"get", "-m", "20"}, "/loop", "stopped after 30 redirects", 30},
      {"h2_server.py", "silent", {"get", "-h2c", "-m", "2"}, "/1g", "no response within 2s", 0},
      // Refused streams are not tried again: the refusal is the failure.
      {"h2_server.py", "goawayloop", {"get", "-h2c", "-m", "2"}, "/1g", "REFUSED_STREAM", 0},
  };
  for (const auto& c : cases) {
    std::string name = c.script + " " + c.mode;
    Peer peer("python3", {fixtures + c.script, c.mode});
    ASSERT_NE(peer.port(), 0) << name;
    auto o = tarvik(concat(c.get, {peer.url() + c.path}));
    EXPECT_EQ(o.run.status, 0) << name;
    EXPECT_TRUE(contains(o.Failure(), c.failure)) << name << "\n" << o.run.err;
    EXPECT_FALSE(contains(o.run.out, "|get ")) << name << o.run.out;  // no row for a failed transfer
    if (c.requests > 0) EXPECT_EQ(count(peer.Log(), "request: GET "), c.requests) << name;
  }
}

// An upload cut before any answer came still names its protocol and TLS
// facts, whichever side's time limit cut it.
TEST(Client, CutUploadNamesItsProtocol) {
  struct Case {
    std::vector<std::string> server, put;
    std::string protocol, tls;
  } cases[] = {
      {{}, {}, "HTTP/1.1", ""},
      {{"-self"}, {"-self"}, "HTTP/1.1", "TLS 1.3"},
      {{"-h2c"}, {"-h2c"}, "HTTP/2.0", ""},
      {{"-http2", "-self"}, {"-http2", "-self"}, "HTTP/2.0", "TLS 1.3"},
      {{"-http3"}, {"-http3", "-self"}, "HTTP/3.0", "TLS 1.3"},
  };
  for (const auto& c : cases) {
    for (bool serverCut : {false, true}) {
      std::string name = c.protocol + " " + c.tls + (serverCut ? " server" : " client") + " cut";
      auto server = concat(concat({"server"}, c.server), {"-m", serverCut ? "1" : "30", "-id", "s1"});
      auto put = concat(concat({"put"}, c.put), {"-m", serverCut ? "30" : "1", "tarvik://s1/", "100G"});
      auto o = tarvik(concat(server, put));
      EXPECT_EQ(o.Failure(), "") << name << o.run.err;
      ASSERT_EQ(o.results.size(), 1u) << name << o.run.err;
      const auto& r = o.results[0];
      EXPECT_GT(num(r, "txbytes"), 0) << name;
      EXPECT_EQ(str(r, "protocol"), c.protocol) << name;
      EXPECT_EQ(str(r, "tlsversion"), c.tls) << name;
      EXPECT_EQ(str(r, "cipher").empty(), c.tls.empty()) << name;
    }
  }
}

// A server that declares 1 GB, sends 10 MB at once and stalls: the figure
// is 10 MB over the whole time limit, not over the moment it took to
// arrive, and the stalled seconds are samples of nothing.
TEST(Client, StalledBodyIsTimedToTheCut) {
  Fixture stall("stall");
  ASSERT_NE(stall.port(), 0);
  auto o = tarvik({"get", "-m", "2", stall.url() + "/1g"}, {"-rate", "250ms"});
  EXPECT_EQ(o.Failure(), "") << o.run.err;
  EXPECT_EQ(o.Ended("timer expired client side"), 1) << o.run.err;
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  const auto& r = o.results[0];
  EXPECT_EQ(num(r, "rxbytes"), 10 * kMiB);
  EXPECT_GE(num(r, "duration"), 1'900'000'000) << "the clock stopped at the last byte";
  EXPECT_LT(num(r, "rxbps"), 10 * kMiB * 8 / 1.9);
  auto samples = r.at("Samples").as_array();
  int idle = 0;
  double seconds = 0;
  int64_t bytes = 0;
  for (const auto& s : samples) {
    if (num(s, "rxbytes") == 0) idle++;
    bytes += num(s, "rxbytes");
    seconds += s.at("duration").to_number<double>();
  }
  EXPECT_GE(idle, 4) << boost::json::serialize(samples);
  EXPECT_EQ(bytes, 10 * kMiB);
  EXPECT_NEAR(seconds, num(r, "duration") / 1e9, 0.3);
}

TEST(Client, ErrorStatusFailsTheTransferButNotTheRun) {
  Fixture peer("status");
  ASSERT_NE(peer.port(), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/404", "http status code: 404 Not Found"},
      {"/500", "http status code: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    auto o = tarvik({"get", "-r", "3", peer.url() + c.path});
    EXPECT_EQ(o.run.status, 0) << c.path;
    EXPECT_EQ(o.Failure(), c.error) << o.run.err;
    EXPECT_TRUE(o.results.empty()) << c.path;  // not valid
    EXPECT_FALSE(contains(o.run.out, "|get ")) << o.run.out;
  }
  // No loop after the failed one.
  std::string log = peer.Log();
  EXPECT_EQ(count(log, "request: GET /404 "), 1) << log;
  EXPECT_EQ(count(log, "request: GET /500 "), 1) << log;
}

TEST(Client, ServerEndingTheBodyEarlyExpiresTheTransfer) {
  Fixture peer("short");
  ASSERT_NE(peer.port(), 0);
  auto o = tarvik({"get", "-r", "2", peer.url() + "/10M"});
  EXPECT_EQ(o.run.status, 0);
  EXPECT_EQ(o.Ended("something expired server side"), 1) << o.run.err;
  EXPECT_EQ(o.Failure(), "");
  ASSERT_EQ(o.results.size(), 1u);
  EXPECT_EQ(num(o.results[0], "rxbytes"), kMiB);  // what came before the end
  EXPECT_EQ(num(o.results[0], "loop"), 1);        // and no second loop
  EXPECT_EQ(count(peer.Log(), "request: GET /10M "), 1);
}

// -size caps what each loop of a download reads: the loops complete (not
// expired) and the counts add up, also when the body is shorter than the cap.
TEST(Client, SizeCapsEveryLoopOfADownload) {
  struct Case {
    std::string url;
    int64_t bytes;
  } cases[] = {
      {"tarvik://s1/10M", 2 * kMiB},       // capped at 1 MiB twice
      {"tarvik://s1/512K", 2 * 512 * 1024},  // shorter than the cap
  };
  for (const auto& c : cases) {
    auto o = tarvik({"server", "-id", "s1", "get", "-size", "1M", "-r", "2", c.url});
    EXPECT_EQ(o.run.status, 0);
    EXPECT_EQ(o.Ended("completed normally"), 2) << c.url << o.run.err;
    ASSERT_EQ(o.results.size(), 1u) << c.url;
    EXPECT_EQ(num(o.results[0], "loop"), 2) << c.url;
    EXPECT_EQ(num(o.results[0], "rxbytes"), c.bytes) << c.url;
  }
}

// The server's own time limit cuts an upload: however the cut reaches the
// sender (reset or closed pipe), the transfer expired on the server's side
// and what was sent up to then is reported.
TEST(Client, ServerTimeLimitCutsAnUpload) {
  auto o = tarvik({"server", "-m", "1", "-id", "s1", "put", "-m", "20", "tarvik://s1/", "100G"});
  EXPECT_EQ(o.run.status, 0);
  EXPECT_EQ(o.Records("something expired server side"), 1) << o.run.err;
  EXPECT_EQ(o.Failure(), "");
  ASSERT_EQ(o.results.size(), 1u);
  EXPECT_GT(num(o.results[0], "txbytes"), 0);
}

TEST(Client, GoesThroughTheProxyOfTheEnvironment) {
  // The name tarvik.test only resolves inside the proxy.
  Fixture proxy("proxy");
  Server plain({}), tls({"-self"});
  ASSERT_NE(proxy.port(), 0);
  ASSERT_NE(plain.port(), 0);
  ASSERT_NE(tls.port(), 0);
  std::string origin = "tarvik.test:" + plain.portText();
  std::string tlsOrigin = "tarvik.test:" + tls.portText();
  struct Case {
    std::string variable;
    std::vector<std::string> command;
    const char* counter;
    int64_t bytes;
    std::string tlsVersion;
    std::string proxyLine;
  } cases[] = {
      {"HTTP_PROXY", {"get", "http://" + origin + "/1M"}, "rxbytes", kMiB, "",
       "proxy: GET http://" + origin + "/1M HTTP/1.1"},
      {"HTTP_PROXY", {"put", "http://" + origin + "/", "1M"}, "txbytes", kMiB, "",
       "proxy: PUT http://" + origin + "/ HTTP/1.1"},
      {"HTTPS_PROXY", {"get", "-k", "https://" + tlsOrigin + "/2M"}, "rxbytes", 2 * kMiB, "TLS 1.3",
       "proxy: CONNECT " + tlsOrigin + " HTTP/1.1"},
  };
  for (const auto& c : cases) {
    std::string name = c.variable + " " + c.command[0];
    auto o = tarvik(c.command, {}, {{c.variable, proxy.url()}});
    EXPECT_EQ(o.Failure(), "") << name;
    ASSERT_EQ(o.results.size(), 1u) << name << o.run.err;
    EXPECT_EQ(num(o.results[0], c.counter), c.bytes) << name;
    EXPECT_EQ(str(o.results[0], "tlsversion"), c.tlsVersion) << name;
    // The connection went to the proxy.
    EXPECT_EQ(str(o.results[0], "remote"), "127.0.0.1:" + proxy.portText()) << name;
  }
  // Without the proxy the name leads nowhere.
  auto direct = tarvik({"get", "-m", "5", "http://" + origin + "/1M"});
  EXPECT_TRUE(contains(direct.Failure(), "tarvik.test")) << direct.run.err;

  std::string log = proxy.Log();
  for (const auto& c : cases) EXPECT_EQ(count(log, c.proxyLine), 1) << c.proxyLine << "\n" << log;
}

TEST(Client, LocalAddressOrInterface) {
  Server v4({}), v6({"-a", "::1"});
  ASSERT_NE(v4.port(), 0);
  bool loopbackV6 = v6.port() != 0;
  struct Case {
    std::vector<std::string> options;
    std::string url;
    std::string source;  // start of the source address, empty when the transfer fails
  } cases[] = {
      {{"-a", "127.0.0.1"}, v4.url(), "127.0.0.1:"},
      {{"-a", "127.0.0.1:0"}, v4.url(), "127.0.0.1:"},
      {{"-a", "lo", "-4"}, v4.url(), "127.0.0.1:"},
      {{"-a", "lo"}, v6.url(), "::1:"},
      // The interface's first address is its IPv6 one, which cannot reach
      // an IPv4 peer.
      {{"-a", "lo"}, v4.url(), ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& o : c.options) name += o + " ";
    name += c.url;
    if (!loopbackV6 && (c.url == v6.url() || c.source.empty())) {
      std::cout << "no IPv6 loopback, skipped: " << name << "\n";
      continue;
    }
    auto o = tarvik(concat(concat({"get"}, c.options), {c.url + "/1M"}));
    EXPECT_EQ(o.run.status, 0) << name;
    ASSERT_EQ(o.results.size(), 1u) << name << o.run.err;
    const auto& r = o.results[0];
    if (c.source.empty()) {
      EXPECT_NE(o.Failure(), "") << name;
      EXPECT_EQ(str(r, "sourceaddr"), "") << name;
      continue;
    }
    EXPECT_EQ(o.Failure(), "") << name;
    EXPECT_EQ(str(r, "sourceaddr").rfind(c.source, 0), 0u) << name << ": " << str(r, "sourceaddr");
    EXPECT_EQ(str(r, "interface"), "lo") << name;
    EXPECT_EQ(num(r, "rxbytes"), kMiB) << name;
  }
}

TEST(Client, TLSWithTheBuiltInCertificate) {
  Server s({"-self"});
  ASSERT_EQ(s.url().rfind("https://127.0.0.1:", 0), 0u) << s.url();
  std::string byName = "https://localhost:" + s.portText() + "/1M";
  struct Case {
    std::vector<std::string> global, command;
    bool ok;
  } cases[] = {
      {{}, {"get", "-self", byName}, true},
      {{}, {"get", "-self", s.url() + "/1M"}, true},
      {{"-self"}, {"get", byName}, true},  // the global option is the default of the command's
      {{}, {"get", "-k", byName}, true},
      {{}, {"get", "-self", "-k", byName}, true},
      {{}, {"get", byName}, false},  // the built-in root is not a system one
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.global) name += a + " ";
    for (const auto& a : c.command) name += a + " ";
    auto o = tarvik(c.command, c.global);
    EXPECT_EQ(o.run.status, 0) << name;
    if (!c.ok) {
      EXPECT_TRUE(contains(o.Failure(), "certificate")) << name << o.run.err;
      EXPECT_FALSE(contains(o.run.out, "|get ")) << o.run.out;
      continue;
    }
    EXPECT_EQ(o.Failure(), "") << name;
    ASSERT_EQ(o.results.size(), 1u) << name << o.run.err;
    const auto& r = o.results[0];
    EXPECT_EQ(num(r, "rxbytes"), kMiB) << name;
    // HTTP/1.1 although the server offers HTTP/2: no version was asked for.
    EXPECT_EQ(str(r, "protocol"), "HTTP/1.1") << name;
    EXPECT_EQ(str(r, "tlsversion"), "TLS 1.3") << name;
    EXPECT_EQ(str(r, "cipher").rfind("TLS_", 0), 0u) << name << str(r, "cipher");
    EXPECT_TRUE(contains(str(r, "command"), " - HTTP/1.1 - TLS 1.3)")) << str(r, "command");
  }
}

TEST(Client, ScheduleHoldsTheTransferBeforeItWorks) {
  Fixture slow("slow");
  Server ours({});
  ASSERT_NE(slow.port(), 0);
  ASSERT_NE(ours.port(), 0);
  struct Case {
    std::string name;
    std::vector<std::string> command;
    const char* counter;
    bool held;
    int busySamples;  // at least this many samples count bytes
  } cases[] = {
      // The slow peer keeps sending through the work phase and after it.
      {"paced download", {"get", "-schedule", "1s,1s", "-m", "2", slow.url() + "/1g"}, "rxbytes", true, 3},
      {"paced upload", {"put", "-schedule", "1s,1s", ours.url() + "/", "10M"}, "txbytes", true, 1},
      {"download", {"get", "-m", "1", slow.url() + "/1g"}, "rxbytes", false, 3},
  };
  for (const auto& c : cases) {
    auto o = tarvik(c.command, {"-rate", "100ms"});
    EXPECT_EQ(o.Failure(), "") << c.name;
    ASSERT_EQ(o.results.size(), 1u) << c.name << o.run.err;
    const auto& r = o.results[0];
    EXPECT_EQ(num(r, "samplerate"), 100000000) << c.name;
    const auto& samples = r.as_object().at("Samples").as_array();
    ASSERT_GE(samples.size(), 2u) << c.name;
    int64_t sum = 0;
    int busy = 0;
    double untilFirstBytes = 0;  // seconds from the start to the end of the first busy sample
    for (const auto& s : samples) {
      if (busy == 0) untilFirstBytes += s.as_object().at("duration").to_number<double>();
      sum += num(s, c.counter);
      if (num(s, c.counter) > 0) busy++;
    }
    EXPECT_EQ(sum, num(r, c.counter)) << c.name;  // the samples add up to the total
    EXPECT_GE(busy, c.busySamples) << c.name;
    if (c.held) {
      // Nothing moved during the hold: the first sample counts nothing and
      // the first bytes were counted after the hold.
      EXPECT_EQ(num(samples[0], c.counter), 0) << c.name;
      EXPECT_GE(untilFirstBytes, 0.99) << c.name;
    } else {
      EXPECT_GT(num(samples[0], c.counter), 0) << c.name;
    }
  }
}

TEST(Client, InterruptEndsTheRunAndTheReportIsStillWritten) {
  Fixture slow("slow"), hole("blackhole");
  ASSERT_NE(slow.port(), 0);
  ASSERT_NE(hole.port(), 0);
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string running;  // a record saying that the transfer is under way
  } cases[] = {
      {"download", {"get", slow.url() + "/1g"}, "INF Do loop #0"},  // the body is being copied
      {"connect", {"get", "-connect-timeout", "20s", hole.url() + "/1g"}, "DialContext tcp"},
  };
  for (const auto& c : cases) {
    std::string json = tempPath("report.json");
    auto args = concat({"-nocolor", "-debug", "-json", json}, c.command);
    Background run(TarvikPath(), args);
    ASSERT_FALSE(run.WaitForLine(c.running).empty()) << c.name << run.Stderr();
    // The run winds down by itself (Stop kills it after 30 s otherwise).
    EXPECT_EQ(run.Stop(SIGINT), 0) << c.name;
    EXPECT_TRUE(contains(run.Stderr(), "global shutdown started by signal: interrupt")) << c.name;
    // The runner stops collecting at once, so the interrupted transfer is
    // reported only when its result was already there; the report itself
    // is always written.
    std::error_code ec;
    auto report = boost::json::parse(slurp(json), ec);
    ASSERT_FALSE(ec) << c.name << run.Stderr();
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    EXPECT_EQ(report.as_object().at("command").as_string(), line) << c.name;
    for (const auto& r : report.as_object().at("Results").as_array()) {
      EXPECT_LT(num(r, "rxbytes"), 1000000) << c.name;
    }
    std::remove(json.c_str());
  }
}

// -latency adds the probe's figures to the JSON record and to the text
// row, for each HTTP version with a connection of its own; without it the
// record has no such keys.
TEST(Client, LatencyProbesBesideTheTransfer) {
  for (std::vector<std::string> mode : {std::vector<std::string>{}, {"-h2c"}}) {
    auto o = tarvik(concat(concat(concat({"server"}, mode), {"-id", "s", "get", "-latency"}),
                           concat(mode, {"tarvik://s/2G"})),
                    {"-rate", "50ms"});
    ASSERT_EQ(o.results.size(), 1u) << o.run.err;
    const auto& r = o.results[0].as_object();
    ASSERT_TRUE(r.contains("idlelatency")) << o.run.err;
    EXPECT_GT(num(r, "idlelatency"), 0);
    EXPECT_GT(num(r, "latencyprobes"), 0);
    EXPECT_GE(num(r, "loadedlatency90"), num(r, "loadedlatency"));
    EXPECT_TRUE(contains(o.run.out, " latency idle ")) << o.run.out;
    EXPECT_EQ(num(r, "rxbytes"), 2 * 1024 * kMiB);
  }
  auto plain = tarvik({"server", "-id", "s", "get", "tarvik://s/1M"});
  ASSERT_EQ(plain.results.size(), 1u);
  EXPECT_FALSE(plain.results[0].as_object().contains("idlelatency"));
}

}  // namespace

namespace {

// A DNS server that never answers: a UDP socket bound on loopback and never
// read, where queries wait unanswered.
class SilentDNS {
 public:
  SilentDNS() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentDNS() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Empty when no socket could be bound.
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// It holds up only the transfer that asks it: that one ends by its own
// connection time limit, well before the resolver would give up, while the
// other transfer of the same run completes.
TEST(Client, StalledLookupHoldsUpOnlyItsTransfer) {
  SilentDNS dns;
  ASSERT_FALSE(dns.address().empty());
  auto r = RunTarvik({"-nocolor", "-text", "", "-json", "-", "-dns-server", dns.address(), "server", "-id", "s1",
                      "get", "-id", "stalled", "-connect-timeout", "1s", "http://stalled.invalid/1M", "get", "-id",
                      "ok", "tarvik://s1/10M"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto report = boost::json::parse(r.out).as_object();
  auto& results = report.at("Results").as_array();
  ASSERT_EQ(results.size(), 2u) << r.out;
  std::map<std::string, const boost::json::value*> byID;
  for (const auto& res : results) byID[str(res, "id")] = &res;
  ASSERT_TRUE(byID.count("ok") && byID.count("stalled")) << r.out;
  EXPECT_EQ(num(*byID["ok"], "rxbytes"), 10 * kMiB);
  EXPECT_FALSE(byID["ok"]->as_object().contains("error")) << r.out;
  // The transfer's own limit ended it, not the resolver's.
  std::string err = str(*byID["stalled"], "error");
  EXPECT_TRUE(contains(err, "i/o timeout")) << err;
  EXPECT_FALSE(contains(err, "lookup stalled.invalid")) << err;
}

// The local address of -a is looked up while the run is set up: off the
// loop that drives the run, so that a signal is taken at once, not once the
// resolver gives up (after seconds). The set-up still fails as before.
TEST(Client, SignalDuringStalledLocalAddressLookup) {
  SilentDNS dns;
  ASSERT_FALSE(dns.address().empty());
  Background run(TarvikPath(), {"-nocolor", "-debug", "-dns-server", dns.address(), "get", "-a", "stalled.invalid",
                                "http://127.0.0.1:9/1M"});
  ASSERT_FALSE(run.WaitForLine("creating worker").empty()) << run.Stderr();
  run.Signal(SIGINT);
  EXPECT_FALSE(run.WaitForLine("error running jobs", 30).empty()) << run.Stderr();
  EXPECT_EQ(run.WaitExit(30), 1);
  const std::string& err = run.Stderr();
  size_t taken = err.find("global shutdown started by signal: interrupt");
  size_t failed = err.find("InterfaceAddress error: bad local host address: stalled.invalid (lookup stalled.invalid on " +
                           dns.address() + ": i/o timeout)");
  ASSERT_NE(taken, std::string::npos) << err;
  ASSERT_NE(failed, std::string::npos) << err;
  EXPECT_LT(taken, failed) << err;
}

}  // namespace
