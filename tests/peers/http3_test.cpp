// HTTP/3 as users meet it: `server -http3` against gtlsclient (the ngtcp2
// example client) and against our own client, our client against
// gtlsserver, the TCP side of an HTTP/3 server, the server's time limit,
// qlog files at trace level and a client with nobody to talk to.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "peers.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

bool have(const std::string& tool) { return RunProgram("sh", {"-c", "command -v " + tool}).status == 0; }

// The only file of a directory, read whole.
std::string onlyFile(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  if (files.size() != 1) return "";
  return slurp(files[0].string());
}

TEST(HTTP3, BothEndsInOneProcess) {
  auto o = tarvik({"server", "-http3", "-id", "s", "get", "-http3", "-self", "tarvik://s/100M"});
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "rxbytes"), 100 * kMiB) << o.run.err;
  EXPECT_EQ(str(o.results[0], "protocol"), "HTTP/3.0");
  EXPECT_EQ(o.Ended("completed normally"), 1) << o.run.err;
  EXPECT_EQ(o.Failure(), "");

  o = tarvik({"server", "-http3", "-id", "s", "put", "-http3", "-self", "tarvik://s/", "100M"});
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "txbytes"), 100 * kMiB) << o.run.err;
  EXPECT_EQ(str(o.results[0], "protocol"), "HTTP/3.0");
  EXPECT_EQ(o.Failure(), "");
}

// Three loops share one QUIC connection: one pre-dial, two reuses.
TEST(HTTP3, RepeatReusesOneConnection) {
  Server ours({"-http3"});
  ASSERT_NE(ours.port(), 0);
  EXPECT_EQ(ours.url().rfind("https://", 0), 0u) << ours.url();
  auto o = tarvik({"get", "-http3", "-self", "-r", "3", ours.url() + "/1M"}, {"-trace"});
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "rxbytes"), 3 * kMiB);
  EXPECT_EQ(count(o.run.err, "HTTP3 pre dialing"), 1) << o.run.err;
  EXPECT_EQ(count(o.run.err, "reused=true"), 2) << o.run.err;
  EXPECT_GT(count(o.run.err, "QUIC: rtt = "), 0) << o.run.err;
}

// The server ends a long download at its time limit by cancelling the
// request; the client counts that as a cut on the server's side, as over
// HTTP/1.1 and HTTP/2, not as a failure.
TEST(HTTP3, ServerTimeLimitEndsTheTransferAsExpired) {
  auto o = tarvik({"server", "-http3", "-m", "1", "-id", "s1", "get", "-http3", "-self", "-m", "20",
                   "tarvik://s1/10G"});
  EXPECT_EQ(o.Ended("something expired server side"), 1) << o.run.err;
  EXPECT_EQ(o.Failure(), "");
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_GT(num(o.results[0], "rxbytes"), 0);
}

// The TCP port of the same number answers HTTPS and points at HTTP/3.
TEST(HTTP3, ServerAlsoAnswersOverTCPWithAltSvc) {
  Server ours({"-http3"});
  ASSERT_NE(ours.port(), 0);
  auto r = RunProgram("curl", {"-s", "-D", "-", "-o", "/dev/null", "--max-time", "10", "--cacert",
                               certPath("root.pem"), "https://localhost:" + ours.portText() + "/1M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "alt-svc: h3=\":" + ours.portText() + "\"")) << r.out;
}

TEST(HTTP3, GtlsclientDownloadsAndUploads) {
  if (!have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  Server ours({"-http3"});
  ASSERT_NE(ours.port(), 0);
  std::string dir = tempPath("gtlsclient");
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> base{"-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                                "--download", dir, "127.0.0.1", ours.portText()};
  auto r = RunProgram("gtlsclient", concat(base, {ours.url() + "/10M"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(onlyFile(dir).size(), size_t(10 * kMiB));

  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string body = tempPath("body.bin");
  std::ofstream(body, std::ios::binary) << std::string(3'000'000, 'u');
  r = RunProgram("gtlsclient", concat(base, {"-m", "POST", "-d", body, ours.url() + "/"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::error_code ec;
  auto record = boost::json::parse(onlyFile(dir), ec);
  ASSERT_FALSE(ec) << onlyFile(dir);
  EXPECT_EQ(num(record, "rxbytes"), 3'000'000);
  EXPECT_EQ(str(record, "protocol"), "HTTP/3.0");
  fs::remove_all(dir);
}

TEST(HTTP3, ClientAgainstGtlsserver) {
  if (!have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) is not installed";
  std::string www = tempPath("gtlsserver-www");
  fs::create_directories(www);
  std::ofstream(www + "/10M", std::ios::binary) << std::string(10 * kMiB, 'g');
  int port = 0;
  std::unique_ptr<Background> server;
  for (int attempt = 0; attempt < 5 && !server; attempt++) {
    port = freePort();
    server = std::make_unique<Background>(
        "gtlsserver", std::vector<std::string>{"-q", "-d", www, "127.0.0.1", std::to_string(port),
                                               certPath("localhost.key"), certPath("localhost.pem")});
    // It says nothing when it is ready; its socket is bound at once.
    if (server->WaitExit(1) != -1) server.reset();
  }
  ASSERT_TRUE(server);
  std::string url = "https://localhost:" + std::to_string(port);
  auto o = tarvik({"get", "-http3", "-self", "-r", "2", url + "/10M"});
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "rxbytes"), 20 * kMiB) << o.run.err;
  EXPECT_EQ(str(o.results[0], "protocol"), "HTTP/3.0");
  EXPECT_EQ(o.Failure(), "");
  fs::remove_all(www);
}

// At trace level with QLOGDIR set, each connection writes a qlog file (in
// a directory made for it); without the variable nothing is written.
TEST(HTTP3, QlogAtTraceLevel) {
  std::string dir = tempPath("qlog") + "/made";
  fs::remove_all(fs::path(dir).parent_path());
  auto o = tarvik({"server", "-http3", "-id", "s", "get", "-http3", "-self", "tarvik://s/1M"}, {"-trace"},
                  {{"QLOGDIR", dir}});
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  int client = 0, server = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    client += name.ends_with("_client.sqlog");
    server += name.ends_with("_server.sqlog");
    std::string text = slurp(e.path().string());
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text[0], '\x1e') << name;
    // Every record parses as JSON.
    std::size_t at = 0;
    while ((at = text.find('\x1e', at)) != std::string::npos) {
      std::size_t next = text.find('\x1e', at + 1);
      std::error_code ec;
      boost::json::parse(text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1), ec);
      EXPECT_FALSE(ec) << name << " at " << at;
      at = next;
    }
  }
  EXPECT_EQ(client, 1);
  EXPECT_EQ(server, 1);
  fs::remove_all(fs::path(dir).parent_path());
}

// Nobody answers: the job ends at its own time limit with the error, and
// -a gives the pre-dial its address without binding the QUIC socket to
// its port.
TEST(HTTP3, ClientWithNobodyListeningEndsAtItsTimeLimit) {
  int port = freePort();
  int local = freePort();
  auto o = tarvik({"get", "-http3", "-self", "-m", "2", "-a", "127.0.0.1:" + std::to_string(local),
                   "https://127.0.0.1:" + std::to_string(port) + "/1M"});
  EXPECT_LT(o.run.status, 128) << o.run.err;
  EXPECT_NE(o.Failure(), "") << o.run.err;
  EXPECT_TRUE(contains(o.run.err, "context deadline exceeded") || contains(o.run.err, "timeout")) << o.run.err;
}

}  // namespace
