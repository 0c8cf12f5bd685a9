// HTTP/2 as users meet it: our server against curl, nghttp and h2load, our
// client against nginx, nghttpd and our server, in clear text (h2c) and over
// TLS, and a hostile client that breaks the protocol on purpose.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <regex>
#include <thread>

#include "peers.h"

namespace {

using namespace testsupport;

// A program's output, with its status checked.
std::string output(const std::string& program, const std::vector<std::string>& args) {
  auto r = RunProgram(program, args);
  EXPECT_EQ(r.status, 0) << program << " failed: " << r.out << r.err;
  return r.out;
}

std::string curl(std::vector<std::string> args) {
  return output("curl", concat({"-s", "--max-time", "20", "--cacert", certPath("root.pem")}, args));
}

// Our server's URL with localhost for the name check of TLS.
std::string byName(const Server& s) {
  std::string u = s.url();
  return u.replace(u.find("127.0.0.1"), 9, "localhost");
}

// h2load's count of succeeded requests and of body bytes.
std::pair<int, int64_t> h2load(const std::vector<std::string>& args) {
  std::string out = output("h2load", args);
  std::smatch m, d;
  std::regex ok("(\\d+) succeeded"), data("\\((\\d+)\\) data");
  if (!std::regex_search(out, m, ok) || !std::regex_search(out, d, data)) {
    ADD_FAILURE() << out;
    return {0, 0};
  }
  return {std::stoi(m[1]), std::stoll(d[1])};
}

TEST(HTTP2Server, AnswersHTTP2ClientsInClearAndOverTLS) {
  std::string file = tempPath("upload.bin");
  std::ofstream(file, std::ios::binary) << std::string(1000000, 'u');
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "-http2" : "-h2c");
    Server s({tls ? "-http2" : "-h2c"});
    ASSERT_NE(s.port(), 0);
    std::string base = tls ? byName(s) : s.url();
    std::string mode = tls ? "--http2" : "--http2-prior-knowledge";

    EXPECT_EQ(curl({mode, "-o", "/dev/null", "-w", "%{size_download} %{http_version}", base + "/10M"}),
              "10485760 2");
    auto record = boost::json::parse(curl({mode, "--data-binary", "@" + file, base + "/"})).as_object();
    EXPECT_EQ(record.at("rxbytes").as_int64(), 1000000);
    EXPECT_EQ(record.at("protocol").as_string(), "HTTP/2.0");
    // The landing page tells the protocol too.
    EXPECT_EQ(boost::json::parse(curl({mode, base + "/"})).as_object().at("Proto").as_string(), "HTTP/2.0");

    // Several streams on one connection, several connections: every byte.
    auto [done, bytes] = h2load({"-n", "8", "-c", "2", "-m", "4", base + "/1M"});
    EXPECT_EQ(done, 8);
    EXPECT_EQ(bytes, 8 * kMiB);
    EXPECT_EQ(RunProgram("nghttp", {"-n", base + "/1M"}).status, 0);

    if (tls) {
      // -http2 serves nobody else: an HTTP/1.1 client gets no answer.
      EXPECT_NE(RunProgram("curl", {"-s", "-k", "--http1.1", "--max-time", "5", base + "/1k"}).status, 0);
    } else {
      // The same listener: HTTP/1.1, and its upgrade to h2c for a request
      // without body.
      EXPECT_EQ(curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_version}", base + "/1k"}), "1.1");
      EXPECT_EQ(curl({"--http2", "-o", "/dev/null", "-w", "%{size_download} %{http_version}", base + "/1M"}),
                "1048576 2");
    }
  }
  std::remove(file.c_str());
}

TEST(HTTP2Client, MeasuresAgainstNginxNghttpdAndOurServer) {
  Nginx nginx(true);
  ASSERT_NE(nginx.port(), 0) << nginx.Stderr();
  Server ours({"-h2c"});
  ASSERT_NE(ours.port(), 0);
  // nghttpd serves a directory in h2c.
  std::string dir = tempPath("nghttpd");
  RunProgram("mkdir", {"-p", dir});
  std::ofstream(dir + "/10M", std::ios::binary) << std::string(10 * kMiB, 'n');
  int port = freePort();
  Background nghttpd("nghttpd", {"--no-tls", "-d", dir, std::to_string(port)});
  for (int i = 0; i < 50 && RunProgram("curl", {"-s", "--http2-prior-knowledge", "-o", "/dev/null",
                                                 "http://127.0.0.1:" + std::to_string(port) + "/10M"})
                                    .status != 0;
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string ngd = "http://127.0.0.1:" + std::to_string(port);
  // An https URL with -h2c stays clear text.
  std::string oursHTTPS = "https" + ours.url().substr(4);

  struct Case {
    std::vector<std::string> command;
    int64_t rx, tx;
    std::string protocol;
  } cases[] = {
      {{"get", "-http2", "-self", nginx.url() + "/10M"}, 10 * kMiB, 0, "HTTP/2.0"},
      {{"put", "-http2", "-self", nginx.url() + "/sink", "10M"}, 0, 10 * kMiB, "HTTP/2.0"},
      {{"get", "-h2c", "-r", "2", ngd + "/10M"}, 20 * kMiB, 0, "HTTP/2.0"},
      {{"put", "-h2c", ngd + "/10M", "10M"}, 0, 10 * kMiB, "HTTP/2.0"},
      {{"get", "-h2c", oursHTTPS + "/10M"}, 10 * kMiB, 0, "HTTP/2.0"},
      {{"put", "-h2c", ours.url() + "/", "10M"}, 0, 10 * kMiB, "HTTP/2.0"},
      // Without a version option an HTTP/2 server is spoken to in HTTP/1.1.
      {{"get", "-self", nginx.url() + "/10M"}, 10 * kMiB, 0, "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    std::string name = c.command[0] + " " + c.command[1] + " " + c.command.back();
    auto o = tarvik(c.command);
    EXPECT_EQ(o.run.status, 0) << name;
    EXPECT_EQ(o.Failure(), "") << name << o.run.err;
    ASSERT_EQ(o.results.size(), 1u) << name << o.run.err;
    EXPECT_EQ(num(o.results[0], "rxbytes"), c.rx) << name;
    EXPECT_EQ(num(o.results[0], "txbytes"), c.tx) << name;
    EXPECT_EQ(str(o.results[0], "protocol"), c.protocol) << name;
    if (c.command[0] == "get") EXPECT_EQ(o.Ended("completed normally"), int(c.rx / (10 * kMiB))) << name;
  }
  RunProgram("rm", {"-rf", dir});
}

TEST(HTTP2Client, RepeatReusesOneConnection) {
  Server ours({"-h2c"});
  auto o = tarvik({"get", "-h2c", "-r", "3", ours.url() + "/1M"}, {"-trace"});
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "rxbytes"), 3 * kMiB);
  EXPECT_EQ(count(o.run.err, "TRC connect start"), 1) << o.run.err;
  EXPECT_EQ(count(o.run.err, "reused=true"), 2) << o.run.err;
  EXPECT_EQ(count(o.run.err, "Repeat not reusing the connection"), 0);
}

// The server's time limit resets the stream: the client sees the end of a
// transfer that expired on the server's side, as over HTTP/1.1.
TEST(HTTP2Client, ServerTimeLimitEndsTransfersAsExpiredServerSide) {
  for (std::string mode : {"-h2c", "-http2"}) {
    std::vector<std::string> self;
    if (mode == "-http2") self = {"-self"};
    auto o = tarvik(concat(concat({"server", mode, "-m", "1", "-id", "s1"}, self),
                           concat(concat({"get", mode}, self), {"-m", "20", "tarvik://s1/10G"})));
    EXPECT_EQ(o.Ended("something expired server side"), 1) << mode << o.run.err;
    EXPECT_EQ(o.Failure(), "") << mode;
    ASSERT_EQ(o.results.size(), 1u) << mode << o.run.err;
    EXPECT_GT(num(o.results[0], "rxbytes"), 0) << mode;

    o = tarvik(concat(concat({"server", mode, "-m", "1", "-id", "s1"}, self),
                      concat(concat({"put", mode}, self), {"-m", "20", "tarvik://s1/", "100G"})));
    EXPECT_EQ(o.Records("something expired server side"), 1) << mode << o.run.err;
    EXPECT_EQ(o.Failure(), "") << mode;
    ASSERT_EQ(o.results.size(), 1u) << mode << o.run.err;
    EXPECT_GT(num(o.results[0], "txbytes"), 0) << mode;
  }
}

// A server that resets the stream or drops the connection mid-body ends
// the transfer as expired on its side, as over HTTP/1.1, with what came so
// far; one that breaks the protocol fails it with a clear error.
TEST(HTTP2Client, EndsEachTransferOnAMisbehavingServer) {
  struct Case {
    std::string mode;
    std::string failure;  // a part of the failure; empty for an expired transfer
  } cases[] = {
      {"rst", ""},
      {"close", ""},
      {"goaway", "stream error: stream ID 1; REFUSED_STREAM"},
      {"malformed", "http2: connection error: PROTOCOL_ERROR"},
  };
  for (const auto& c : cases) {
    Peer peer("python3", {std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/h2_server.py", c.mode});
    ASSERT_NE(peer.port(), 0) << c.mode;
    auto o = tarvik({"get", "-h2c", peer.url() + "/10M"});
    EXPECT_EQ(o.run.status, 0) << c.mode;
    if (c.failure.empty()) {
      EXPECT_EQ(o.Failure(), "") << c.mode << o.run.err;
      EXPECT_EQ(o.Ended("something expired server side"), 1) << c.mode << o.run.err;
      ASSERT_EQ(o.results.size(), 1u) << c.mode;
      EXPECT_EQ(num(o.results[0], "rxbytes"), kMiB) << c.mode;
    } else {
      EXPECT_TRUE(contains(o.run.err, c.failure)) << c.mode << o.run.err;
      EXPECT_EQ(o.Ended("something expired server side"), 0) << c.mode;
    }
  }
}

// Each breach of the protocol gets its refusal, and the server goes on
// answering others.
TEST(HTTP2Server, RefusesHostileClientsAndStaysUp) {
  Server s({"-h2c", "-m", "2"});
  ASSERT_NE(s.port(), 0);
  struct Case {
    std::string mode;
    std::string want;  // a part of the summary line
  } cases[] = {
      {"garbage", "goaway=0x6"},            // FRAME_SIZE_ERROR
      {"window-overflow", "goaway=0x3"},    // FLOW_CONTROL_ERROR
      {"big-headers", "goaway=0x9"},        // COMPRESSION_ERROR: no HPACK bomb gets in
      {"rapid-reset", "goaway=0x2"},        // the reset rate limit
      {"ping-flood", "data=0"},             // closed, not answered forever
      {"settings-flood", "data=0"},
      {"streams", "rst=0x2:35,0x7:200"},    // 100 served, 200 refused; 35 stuck in a
                                            // window of 64 KiB reset at the time limit
      {"no-read", "rst=0x2:1"},             // the download is reset at -m
      {"bad-preface", "goaway=none"},       // not HTTP/2: HTTP/1.1 closes it
      {"connect", "status=405"},            // no tunnel is opened
  };
  std::string script = std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/h2_attack.py";
  for (const auto& c : cases) {
    auto r = RunProgram("python3", {script, c.mode, s.portText()});
    EXPECT_TRUE(contains(r.out, c.want)) << c.mode << ": " << r.out << r.err;
    EXPECT_EQ(curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200")
        << "after " << c.mode;
  }
}

}  // namespace

namespace {

// Header blocks that decode a thousandfold (HPACK references to a field in
// the dynamic table) end the connection at the first block: the server
// spends no more than a moment on them and answers everyone else.
TEST(HTTP2Server, StopsDecodingHeaderBlocksPastTheirLimit) {
  Server s({"-h2c"});
  ASSERT_NE(s.port(), 0);
  const char* modes[] = {
      "hpack-bomb",      // references to a 4,000-byte field
      "hpack-many",      // a million references to a one-byte field
      "hpack-trailers",  // the references in trailers
  };
  std::string script = std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/h2_attack.py";
  for (const char* mode : modes) {
    double cpu = CPUSeconds(s.proc().Pid());
    auto r = RunProgram("python3", {script, mode, s.portText()});
    EXPECT_TRUE(contains(r.out, "goaway=0xb")) << mode << ": " << r.out << r.err;  // ENHANCE_YOUR_CALM
    // Decoding the four frames in full took seconds.
    EXPECT_LT(CPUSeconds(s.proc().Pid()) - cpu, 0.5) << mode;
    EXPECT_EQ(curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200")
        << "after " << mode;
  }
}

}  // namespace

namespace {

// Request bodies that their handler never reads (a download asked for with
// a body) are dropped as they arrive while the answer waits for a client
// that does not read it: ten such connections leave the server's memory
// where it was, and it answers everyone else.
TEST(HTTP2Server, DropsBodiesNobodyReads) {
  Server s({"-h2c"});
  ASSERT_NE(s.port(), 0);
  EXPECT_EQ(curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
  long idle = ResidentKiB(s.proc().Pid());
  Background attack("python3",
                    {std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/h2_attack.py", "unread-body", s.portText()});
  ASSERT_NE(attack.WaitForLine("sent", 30), "") << attack.Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Kept, the bodies came to about 320 MiB.
  long during = ResidentKiB(s.proc().Pid());
  EXPECT_LT(during - idle, 64 * 1024) << "idle " << idle << " KiB, under attack " << during << " KiB";
  EXPECT_EQ(curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
  EXPECT_EQ(attack.WaitExit(10), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ResidentKiB(s.proc().Pid()) - idle, 32 * 1024);
}

}  // namespace

namespace {

// What the server sent on fd within two seconds, until it closed.
std::string readFor2s(int fd) {
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Clients that send only the start of the HTTP/2 preface cost the server
// nothing while it waits for the rest (no polling), and a preface that
// comes in two parts, or cut short, is still told apart.
TEST(HTTP2Server, WaitsForTheRestOfAPrefaceWithoutPolling) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Server s({"-h2c"});
  ASSERT_NE(s.port(), 0);
  double cpu = CPUSeconds(s.proc().Pid());
  std::vector<int> fds;
  for (int i = 0; i < 1000; i++) {
    int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, preface.data(), 16), 16);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Re-checked every 5 ms, the thousand took more than a second of CPU.
  EXPECT_LT(CPUSeconds(s.proc().Pid()) - cpu, 0.4);
  for (int fd : fds) close(fd);

  struct Case {
    const char* name;
    std::string first, rest;  // rest after a pause
    std::string want;         // the start of the server's answer
  } cases[] = {
      // The server's SETTINGS frame: 9 bytes of header, type 4.
      {"a preface in two parts", preface.substr(0, 10), preface.substr(10), std::string("\x04", 1)},
      {"a preface in two parts, the first one byte", preface.substr(0, 1), preface.substr(1),
       std::string("\x04", 1)},
      {"the start of a preface, then HTTP/1.1", preface.substr(0, 4), "\r\n\r\n", "HTTP/1.1 "},
  };
  for (const auto& c : cases) {
    int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.first.data(), c.first.size()), ssize_t(c.first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write(fd, c.rest.data(), c.rest.size()), ssize_t(c.rest.size()));
    shutdown(fd, SHUT_WR);
    std::string got = readFor2s(fd);
    close(fd);
    if (c.want == "HTTP/1.1 ") {
      EXPECT_EQ(got.substr(0, 9), c.want) << c.name << ": " << got;
    } else {
      EXPECT_TRUE(got.size() >= 9 && got[3] == c.want[0]) << c.name << ": " << got.size() << " bytes";
    }
  }
  EXPECT_EQ(curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
  EXPECT_EQ(curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
}

}  // namespace
