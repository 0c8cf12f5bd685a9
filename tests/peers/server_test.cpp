// The speed-test server as clients meet it: the real binary driven by curl
// over loopback, in clear and over TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peers.h"
#include "run.h"

namespace {

using testsupport::Background;
using testsupport::connectTo;
using testsupport::RunProgram;
using testsupport::TarvikPath;

// A tarvik server on a port the system chose; stopped at the end.
class Server {
 public:
  explicit Server(std::vector<std::string> options) {
    std::vector<std::string> args{"server", "-p", "0"};
    args.insert(args.end(), options.begin(), options.end());
    proc_ = std::make_unique<Background>(TarvikPath(), args);
    std::string line = proc_->WaitForLine("listening on ");
    auto at = line.find("listening on ");
    if (at != std::string::npos) {
      url_ = line.substr(at + 13);
      url_ = url_.substr(0, url_.find(' '));
    }
  }
  ~Server() { proc_->Stop(SIGTERM); }
  const std::string& url() const { return url_; }
  int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }
  Background& proc() { return *proc_; }

 private:
  std::unique_ptr<Background> proc_;
  std::string url_;
};

// curl's output for the request, with -w appended when given.
std::string curl(std::vector<std::string> args) {
  std::vector<std::string> all{"-s", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = RunProgram("curl", all);
  EXPECT_EQ(r.status, 0) << "curl failed: " << r.err;
  return r.out;
}

std::string rootCA() { return std::string(TARVIK_SOURCE_DIR) + "/lib/tls/certs/root.pem"; }

TEST(Server, DownloadsSizesAndRefusals) {
  Server s({});
  ASSERT_FALSE(s.url().empty()) << s.proc().Stderr();
  EXPECT_EQ(s.url().rfind("http://127.0.0.1:", 0), 0u) << s.url();
  struct Case {
    std::string path;
    std::string want;  // size_download http_code content_type
  } cases[] = {
      {"/0", "1 200 application/octet-stream"},
      {"/1k", "1000 200 application/octet-stream"},
      {"/1K", "1024 200 application/octet-stream"},
      {"/10M.bin", "10485760 200 application/octet-stream"},
      {"/10k.html", "10000 200 text/html; charset=utf-8"},
      {"/10k.html?ct=text/plain", "10000 200 text/plain"},
      {"/1k?chunk_size=0", "19 400 text/plain; charset=utf-8"},
      {"/ip", "16 501 text/plain; charset=utf-8"},
      {"/foo", "28 404 text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{size_download} %{http_code} %{content_type}",
                    s.url() + c.path}),
              c.want)
        << c.path;
  }
  EXPECT_EQ(curl({s.url() + "/foo"}), "Not found (no regexp match)\n");
  EXPECT_EQ(curl({s.url() + "/1k?chunk_size=5M"}), "chunk size too big (max allowed is 4194304)\n");
}

TEST(Server, DownloadRecordIsFetchedOnce) {
  Server s({});
  std::string guid = curl({"-o", "/dev/null", "-w", "%header{x-tarvik-guid}", s.url() + "/1m"});
  ASSERT_EQ(guid.size(), 53u);
  std::string again = curl({"-o", "/dev/null", "-w", "%header{x-tarvik-guid}", s.url() + "/1k"});
  EXPECT_EQ(again.substr(21), guid.substr(21));  // one client address, one MD5 part
  auto record = boost::json::parse(curl({"-H", "x-tarvik-guid: " + guid, s.url() + "/"})).as_object();
  EXPECT_EQ(record.at("txbytes").as_int64(), 1000000);
  EXPECT_EQ(record.at("id").as_string(), guid);
  EXPECT_EQ(curl({"-H", "x-tarvik-guid: " + guid, s.url() + "/"}), "no such guid (" + guid + ")\n");
}

TEST(Server, UploadsAreCountedAndAnswered) {
  Server s({});
  std::string file = ::testing::TempDir() + "/tarvik-upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(100000, 'x');
    for (int i = 0; i < 10; i++) out << block;
  }
  for (const char* method : {"PUT", "POST"}) {
    std::string path = std::string(method) == "PUT" ? "/anything" : "/";
    std::string out = curl({"-X", method, "--data-binary", "@" + file, "-w", "\n%{content_type}",
                            s.url() + path});
    auto nl = out.rfind('\n');
    EXPECT_EQ(out.substr(nl + 1), "application/json") << method;
    auto record = boost::json::parse(out.substr(0, nl)).as_object();
    EXPECT_EQ(record.at("rxbytes").as_int64(), 1000000) << method;
    EXPECT_NE(out.find("\n\t\"command\": "), std::string::npos);  // tab indentation
  }
  // curl -T sends Expect: 100-continue first.
  std::string out = curl({"-T", file, s.url() + "/put"});
  EXPECT_EQ(boost::json::parse(out).as_object().at("rxbytes").as_int64(), 1000000);
  std::remove(file.c_str());
}

// The server's records carry what its end of the connection knew: the
// sender of a download its own round trips, delivery rate and
// retransmissions, the receiver of an upload the kernel's receiver
// estimate; samples their round trip and window. Over HTTP/1.1 in clear
// and HTTP/2 over TLS, and with a controller chosen by -cc.
TEST(Server, RecordsCarryTheTransportView) {
  std::ifstream proc("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string congestion;
  proc >> congestion;
  std::string file = ::testing::TempDir() + "/tarvik-upload-view.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(2000000, 'x');
  }
  struct Case {
    const char* name;
    std::vector<std::string> server, curl;
    std::string congestion;
  } cases[] = {
      {"HTTP/1.1", {}, {"--http1.1"}, congestion},
      {"HTTP/2", {"-self"}, {"--http2", "--cacert", rootCA()}, congestion},
      {"HTTP/2 under reno", {"-self", "-cc", "reno"}, {"--http2", "--cacert", rootCA()}, "reno"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(c.server);
    std::string base = c.server.empty() ? s.url() : "https://localhost:" + std::to_string(s.port());
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), c.curl.begin(), c.curl.end());
      return args;
    };
    // A reader at 100 MB/s makes the 40 MB last about 400 ms, long past
    // what the socket buffers take in: samples, each with the view.
    std::string guid = curl(with({"--limit-rate", "100M", "-o", "/dev/null", "-w", "%header{x-tarvik-guid}",
                                  base + "/40m?rate=10ms"}));
    ASSERT_EQ(guid.size(), 53u) << guid;
    auto sent = boost::json::parse(curl(with({"-H", "x-tarvik-guid: " + guid, base + "/"}))).as_object();
    EXPECT_EQ(sent.at("txbytes").as_int64(), 40000000);
    EXPECT_GT(sent.at("rtt").as_int64(), 0);
    EXPECT_LT(sent.at("rtt").as_int64(), 50'000'000);
    EXPECT_GT(sent.at("rttvar").as_int64(), 0);
    EXPECT_GT(sent.at("cwnd").as_int64(), 0);
    EXPECT_GT(sent.at("deliveryrate").as_int64(), 0);
    EXPECT_TRUE(sent.contains("retransmits"));
    EXPECT_FALSE(sent.contains("lostpackets"));
    EXPECT_EQ(sent.at("congestion").as_string(), c.congestion);
    const auto& samples = sent.at("Samples").as_array();
    EXPECT_GE(samples.size(), 3u);
    for (const auto& v : samples) {
      const auto& sample = v.as_object();
      EXPECT_GT(sample.contains("rtt") ? sample.at("rtt").as_int64() : 0, 0);
      EXPECT_GT(sample.contains("cwnd") ? sample.at("cwnd").as_int64() : 0, 0);
    }

    auto got = boost::json::parse(curl(with({"-T", file, base + "/put"}))).as_object();
    EXPECT_EQ(got.at("rxbytes").as_int64(), 2000000);
    EXPECT_GT(got.at("rtt").as_int64(), 0);
    EXPECT_LT(got.at("rtt").as_int64(), 50'000'000);
    EXPECT_GT(got.at("cwnd").as_int64(), 0);
    EXPECT_EQ(got.at("retransmits").as_int64(), 0);
    EXPECT_FALSE(got.contains("deliveryrate"));
    EXPECT_EQ(got.at("congestion").as_string(), c.congestion);
  }
  std::remove(file.c_str());
}

TEST(Server, LandingPageOverTLS) {
  Server s({"-self"});
  ASSERT_EQ(s.url().rfind("https://127.0.0.1:", 0), 0u) << s.proc().Stderr();
  std::string url = "https://localhost:" + std::to_string(s.port()) + "/";
  auto page = boost::json::parse(curl({"--cacert", rootCA(), "--http1.1", url})).as_object();
  EXPECT_EQ(page.at("Server").as_string(), "tarvik v0.0.16");
  EXPECT_EQ(page.at("Proto").as_string(), "HTTP/1.1");
  // ALPN offers HTTP/2 first: a client that speaks it gets it.
  page = boost::json::parse(curl({"--cacert", rootCA(), url})).as_object();
  EXPECT_EQ(page.at("Proto").as_string(), "HTTP/2.0");
  EXPECT_FALSE(page.at("Cipher").as_string().empty());
  EXPECT_EQ(curl({"--cacert", rootCA(), "-o", "/dev/null", "-w", "%{size_download}",
                  "https://localhost:" + std::to_string(s.port()) + "/5m"}),
            "5000000");
}

TEST(Server, RequestLimitShutsTheServerDown) {
  Server s({"-n", "2"});
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
  // The server stops after the second reply, and a run of only this
  // server then ends by itself.
  EXPECT_EQ(s.proc().WaitExit(15), 0) << s.proc().Stderr();
}

TEST(Server, ResponseTimeLimitStopsASlowReader) {
  Server s({"-m", "1"});
  // 200 MB read at 10 MB/s cannot finish within the one-second limit (the
  // socket buffers hold a few megabytes at most).
  auto r = RunProgram("curl", {"-s", "--max-time", "20", "--limit-rate", "10M", "-o", "/dev/null",
                               "-w", "%header{x-tarvik-guid}", s.url() + "/200m"});
  EXPECT_NE(r.status, 0);  // the body ended short
  ASSERT_EQ(r.out.size(), 53u) << r.out;
  auto record = boost::json::parse(curl({"-H", "x-tarvik-guid: " + r.out, s.url() + "/"})).as_object();
  EXPECT_LT(record.at("txbytes").as_int64(), 200000000);
  EXPECT_LT(record.at("duration").as_int64(), 5000000000);
}

TEST(Server, LifetimeEndsTheServer) {
  Server s({"-d", "300ms"});
  ASSERT_FALSE(s.url().empty());
  EXPECT_EQ(s.proc().WaitExit(15), 0) << s.proc().Stderr();
}

TEST(Server, DirectoryServesFilesAndNothingOutside) {
  std::string base = ::testing::TempDir() + "/tarvik-dir-test";
  std::string dir = base + "/served";
  RunProgram("mkdir", {"-p", dir});
  std::ofstream(dir + "/hello.txt") << "hello\n";
  std::ofstream(base + "/secret.txt") << "secret\n";
  Server s({"-dir", dir});
  EXPECT_EQ(curl({s.url() + "/dir/hello.txt"}), "hello\n");
  for (const char* path : {"/dir/../secret.txt", "/dir/%2e%2e/secret.txt", "/dir//../secret.txt"}) {
    std::string out = curl({"--path-as-is", "-L", s.url() + path});
    EXPECT_EQ(out.find("secret"), std::string::npos) << path << ": " << out;
  }
  RunProgram("rm", {"-rf", base});
}

TEST(Server, RateSamplesTheUpload) {
  Server s({});
  // A paced upload of 400 kB over about a second.
  std::string file = ::testing::TempDir() + "/tarvik-rate.bin";
  std::ofstream(file, std::ios::binary) << std::string(400000, 'r');
  std::string out = curl({"--limit-rate", "400k", "-H", "Expect:", "--data-binary", "@" + file,
              s.url() + "/?rate=100ms"});
  auto record = boost::json::parse(out).as_object();
  EXPECT_EQ(record.at("samplerate").as_int64(), 100000000);
  EXPECT_GE(record.at("Samples").as_array().size(), 3u) << out;
  EXPECT_EQ(curl({"--data-binary", "@" + file, s.url() + "/?rate=500us"}),
            "too small value '500us' for rate\n");
  std::remove(file.c_str());
}

TEST(Server, GUIDOfAPythonClient) {
  Server s({});
  // The MD5 part is the digest of the client address as text.
  auto r = RunProgram("python3", {"-c", R"(
import hashlib, sys, urllib.request
with urllib.request.urlopen(sys.argv[1] + "/1k") as resp:
    body = resp.read()
    guid = resp.headers["x-tarvik-guid"]
print(len(body), len(guid), guid[21:] == hashlib.md5(b"127.0.0.1").hexdigest())
)", s.url()});
  EXPECT_EQ(r.out, "1000 53 True\n") << r.err;
}

// What the server sends until it closes the connection.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Server, MalformedRequestsNeverStopIt) {
  Server s({});
  struct Case {
    std::string request;
    std::string reply;  // start of the reply, empty when the server just closes
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    int fd = connectTo(s.port());
    ssize_t n = write(fd, c.request.data(), c.request.size());
    (void)n;
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd).rfind(c.reply, 0), 0u) << c.reply;
    close(fd);
  }
  // A client that vanishes mid-request, mid-download and mid-upload.
  int fd = connectTo(s.port());
  ssize_t n = write(fd, "GET /1", 6);
  (void)n;
  close(fd);
  RunProgram("curl", {"-s", "--max-time", "0.3", "--limit-rate", "1M", "-o", "/dev/null", s.url() + "/1g"});
  RunProgram("curl", {"-s", "--max-time", "0.3", "-H", "Content-Length: 100000000", "--data-binary",
                      "partial", s.url() + "/"});
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
}

TEST(Server, StalledHeaderIsDroppedAfterTwoSeconds) {
  Server s({});
  int fd = connectTo(s.port());
  ssize_t n = write(fd, "GET / HTTP/1.1\r\nHost: x\r\n", 26);
  (void)n;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(fd), "");  // closed without a reply
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  close(fd);
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
}

TEST(Server, SizeAndContentTypeRefusals) {
  Server s({"-s", "1000"});
  EXPECT_EQ(curl({"-w", " %{http_code}", s.url() + "/1K"}), "too big\n 413");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{size_download}", s.url() + "/1k"}), "1000");
  EXPECT_EQ(curl({"-w", " %{http_code}", s.url() + "/1k?ct=%25%25%25"}), "unknown content type: %%%\n 400");
}

}  // namespace

// ---------------------------------------------------------------------------
// Hostile clients

// The server's resident memory in KiB.
long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends request on a new connection, half-closes, and returns the reply.
std::string exchange(int port, const std::string& request) {
  int fd = connectTo(port);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = write(fd, request.data(), request.size());
  (void)n;
  shutdown(fd, SHUT_WR);
  std::string out = readAll(fd);
  close(fd);
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(Server, HeaderLimitsInClearAndOverTLS) {
  std::string file = ::testing::TempDir() + "/tarvik-headers.txt";
  for (bool tls : {false, true}) {
    Server s(tls ? std::vector<std::string>{"-self"} : std::vector<std::string>{});
    std::string base = tls ? "https://localhost:" + std::to_string(s.port()) : s.url();
    struct Case {
      std::string name;
      std::string headers;  // lines for curl -H @file
      std::string code;
    } cases[] = {
        // One field: name and value up to 16 KiB; Beast's own header store
        // throws at 65,536 bytes (that ended the process).
        {"field at the limit", "X-Big: " + std::string(16384 - 5, 'a'), "200"},
        {"field past the limit", "X-Big: " + std::string(16384 - 4, 'a'), "431"},
        {"field of 65535", "X-Big: " + std::string(65535, 'a'), "431"},
        {"field of 65536", "X-Big: " + std::string(65536, 'a'), "431"},
        {"field of 100000", "X-Big: " + std::string(100000, 'a'), "431"},
        {"200 fields", [] {
           std::string out;
           for (int i = 0; i < 200; i++) out += "X-F" + std::to_string(i) + ": v\n";
           return out;
         }(), "431"},
    };
    for (const auto& c : cases) {
      std::ofstream(file) << c.headers << "\n";
      EXPECT_EQ(curl({"--cacert", rootCA(), "--http1.1", "-H", "@" + file, "-o", "/dev/null", "-w", "%{http_code}",
                      base + "/1k"}),
                c.code)
          << c.name << (tls ? " over TLS" : " in clear");
    }
    EXPECT_EQ(curl({"--cacert", rootCA(), "-o", "/dev/null", "-w", "%{http_code}", base + "/" + std::string(9000, '1')}),
              "414");
    EXPECT_EQ(curl({"--cacert", rootCA(), "-o", "/dev/null", "-w", "%{http_code}", base + "/1k"}), "200");
  }
  std::remove(file.c_str());
}

TEST(Server, IdleConnectionsKeepNoHeaderBuffer) {
  Server s({});
  // Kept-alive connections, each after one request with 60 KiB of headers:
  // they used to keep a megabyte each. What 300 more of them add is
  // measured after the first 100, which pay for what every event loop's
  // allocator keeps once (a machine with more cores has more of them).
  std::string big;
  for (int i = 0; i < 4; i++) big += "X-" + std::to_string(i) + ": " + std::string(15000, 'h') + "\r\n";
  std::string request = "GET /1k HTTP/1.1\r\nHost: x\r\n" + big + "\r\n";
  std::vector<int> fds;
  long idle = 0;
  for (int i = 0; i < 400; i++) {
    if (i == 100) idle = rssKiB(s.proc().Pid());
    int fd = connectTo(s.port());
    ssize_t n = write(fd, request.data(), request.size());
    (void)n;
    char buf[4096];
    size_t got = 0;
    while (got < 1000) {
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) break;
      std::string_view part(buf, static_cast<size_t>(r));
      size_t body = part.find("\r\n\r\n");
      got += body == std::string_view::npos ? static_cast<size_t>(r) : static_cast<size_t>(r) - body - 4;
    }
    fds.push_back(fd);
  }
  long held = rssKiB(s.proc().Pid());
  EXPECT_LT(held - idle, 8 * 1024) << "with 100 connections " << idle << " KiB, with 400 " << held << " KiB";
  for (int fd : fds) close(fd);
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
}

// Idle TLS connections after a download: the stream's 256 KiB buffers and
// OpenSSL's record buffers go back when the transfer ends, so a server can
// hold many kept-alive TLS connections.
TEST(Server, IdleTLSConnectionsHoldLittle) {
  Server s({"-self"});
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  long idle = rssKiB(s.proc().Pid());
  const std::string request = "GET /1m HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr int kConns = 200;
  std::vector<std::pair<int, SSL*>> conns;
  for (int i = 0; i < kConns; i++) {
    int fd = connectTo(s.port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    conns.emplace_back(fd, ssl);
    ASSERT_EQ(SSL_connect(ssl), 1);
    size_t n = 0;
    ASSERT_EQ(SSL_write_ex(ssl, request.data(), request.size(), &n), 1);
    // The head, then the million bytes of the body.
    std::string got;
    char buf[65536];
    size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos || got.size() - end - 4 < 1000000) {
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) break;
      got.append(buf, n);
    }
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(got.size() - end - 4, 1000000u);
  }
  long held = rssKiB(s.proc().Pid());
  EXPECT_LT(held - idle, kConns * 64) << "idle " << idle << " KiB, with " << kConns << " connections " << held
                                      << " KiB";
  for (auto [fd, ssl] : conns) {
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
}

TEST(Server, QueryValuesNeverWriteHeaders) {
  Server s({});
  // ct becomes the Content-Type header as it is: a control character in it
  // is refused, so no field or body can be slipped into the reply's head.
  for (std::string ct : {"text/html%0d%0aX-Injected:%201", "text/html%0d%0a%0d%0a%3Cscript%3E", "text/plain%0a",
                         "text/plain%0d", "text/plain%00", "text/plain%01", "%0d%0aX-Injected:%201"}) {
    std::string reply = exchange(s.port(), "GET /1k?ct=" + ct + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << ct << ": " << reply;
    // The refusal names the value in a plain-text body the browser may not
    // sniff; the head is ours alone.
    std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    EXPECT_EQ(head.find("X-Injected"), std::string::npos) << ct;
    EXPECT_EQ(head.find("<script>"), std::string::npos) << ct;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << ct;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << ct;
  }
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{content_type}", s.url() + "/1k?ct=text/plain;%20charset=utf-8"}),
            "text/plain; charset=utf-8");
}

TEST(Server, OnlyChunkedFramingIsRead) {
  Server s({});
  const std::string next = "GET /1k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string framing;
    std::string status;
  } cases[] = {
      // A coding we cannot find the end of would leave its body (here the
      // smuggled GET) to be read as the next request.
      {"Transfer-Encoding: gzip\r\n", "501 Not Implemented"},
      {"Transfer-Encoding: identity\r\n", "501 Not Implemented"},
      {"Transfer-Encoding: chunked, gzip\r\n", "501 Not Implemented"},
      {"Transfer-Encoding: gzip, chunked\r\n", "501 Not Implemented"},
      {"Transfer-Encoding: chunkedx\r\n", "501 Not Implemented"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "501 Not Implemented"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "400 Bad Request"},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(s.port(), "POST / HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + next);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << c.framing << reply;
    EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u) << c.framing;  // the smuggled request went unanswered
  }
  // A chunked upload is read to its end; the request after it is answered.
  std::string reply = exchange(s.port(), "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "5\r\nhello\r\n0\r\n\r\n" + next);
  EXPECT_EQ(count(reply, "HTTP/1.1 200 OK"), 2u) << reply;
  EXPECT_NE(reply.find("\"rxbytes\": 5"), std::string::npos) << reply;
}

TEST(Server, HTTPRules) {
  Server s({});
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"no Host", "GET /1k HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"two Hosts", "GET /1k HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"HTTP/1.0 without Host", "GET /1k HTTP/1.0\r\n\r\n", "200 OK"},
      {"absolute form", "GET http://example.com/1k HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n",
       "200 OK"},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(s.port(), c.request);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << c.name << ": " << reply;
  }
  std::string absolute = exchange(s.port(), cases[3].request);
  EXPECT_EQ(absolute.size() - absolute.find("\r\n\r\n") - 4, 1000u);
  // HEAD: the head of the GET, its length included, and no body.
  std::string head = curl({"-I", s.url() + "/1G"});
  EXPECT_NE(head.find("Content-Length: 1073741824\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("x-tarvik-guid: "), std::string::npos) << head;
}

TEST(Server, EveryResponseEndsAtTheTimeLimit) {
  std::string dir = ::testing::TempDir() + "/tarvik-slow-dir";
  RunProgram("mkdir", {"-p", dir});
  RunProgram("truncate", {"-s", "200M", dir + "/big.bin"});
  Server s({"-m", "1", "-dir", dir});
  std::string pipelined;
  for (int i = 0; i < 20; i++) pipelined += "GET /10m HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    size_t whole;  // bytes of the bodies when nothing stops them
  } cases[] = {
      {"download", "GET /200m HTTP/1.1\r\nHost: x\r\n\r\n", 200000000},
      {"download, old method", "GET /200m?method=old HTTP/1.1\r\nHost: x\r\n\r\n", 200000000},
      {"file", "GET /dir/big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 200 << 20},
      {"pipelined replies", pipelined, 200000000},
  };
  // Every client asks, then reads nothing for longer than the limit.
  std::vector<int> fds;
  for (const auto& c : cases) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ssize_t n = write(fd, c.request.data(), c.request.size());
    (void)n;
    fds.push_back(fd);
  }
  sleep(3);
  for (size_t i = 0; i < fds.size(); i++) {
    timeval tv{5, 0};
    setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The cut is a reset: what the kernel still held for the client is
    // dropped, not sent on after the limit and ended with a FIN.
    size_t got = 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[i], buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
    EXPECT_TRUE(n < 0 && errno == ECONNRESET) << cases[i].name << ": read ended with " << n << " " << strerror(errno);
    EXPECT_LT(got, cases[i].whole) << cases[i].name;
    close(fds[i]);
  }
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
  RunProgram("rm", {"-rf", dir});
}

TEST(Server, NonRegularFilesUnderTheDirectoryAreRefused) {
  std::string dir = ::testing::TempDir() + "/tarvik-fifo-dir";
  RunProgram("mkdir", {"-p", dir});
  RunProgram("mkfifo", {dir + "/fifo"});
  RunProgram("ln", {"-sf", "/dev/zero", dir + "/zero"});
  std::ofstream(dir + "/hello.txt") << "hello\n";
  Server s({"-dir", dir});
  // Opening a FIFO used to block the event loop until a writer came.
  for (const char* name : {"fifo", "zero"}) {
    for (const char* method : {"-G", "-I"}) {
      EXPECT_EQ(curl({method, "-o", "/dev/null", "-w", "%{http_code}", s.url() + "/dir/" + name}), "404")
          << method << " " << name;
    }
  }
  EXPECT_EQ(curl({s.url() + "/dir/hello.txt"}), "hello\n");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.url() + "/1k"}), "200");
  RunProgram("rm", {"-rf", dir});
}

// ---------------------------------------------------------------------------
// A run ended by a signal reports what was measured

TEST(Interrupted, SignalKeepsTheFiguresSoFar) {
  Server s({});
  struct Case {
    std::string name;
    std::vector<std::string> commands;
    std::string counter;  // the member of the record that must have grown
  } cases[] = {
      {"get", {"get", "-m", "30", s.url() + "/30G"}, "rxbytes"},
      {"put", {"put", "-m", "30", s.url() + "/", "30G"}, "txbytes"},
      {"server and get", {"server", "-id", "s", "get", "-m", "30", "tarvik://s/30G"}, "rxbytes"},
  };
  for (const auto& c : cases) {
    std::string json = ::testing::TempDir() + "/tarvik-interrupted.json";
    std::string text = ::testing::TempDir() + "/tarvik-interrupted.txt";
    std::vector<std::string> args{"-json", json, "-text", text};
    args.insert(args.end(), c.commands.begin(), c.commands.end());
    Background run(TarvikPath(), args);
    ASSERT_FALSE(run.WaitForLine("running jobs of").empty()) << c.name << run.Stderr();
    usleep(800000);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(15), 0) << c.name;
    std::ifstream in(json);
    std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto results = boost::json::parse(report).as_object().at("Results").as_array();
    ASSERT_EQ(results.size(), 1u) << c.name << report;
    EXPECT_GT(results[0].as_object().at(c.counter).as_int64(), 0) << c.name;
    std::ifstream tin(text);
    std::string table((std::istreambuf_iterator<char>(tin)), std::istreambuf_iterator<char>());
    EXPECT_NE(table.find(c.commands[0] == "server" ? "get" : c.commands[0]), std::string::npos) << table;
    std::remove(json.c_str());
    std::remove(text.c_str());
  }
}

namespace {

// The 101 of the UI's WebSocket names our program, not the library (and
// version) that frames it.
TEST(UI, WebSocketUpgradeNamesNoLibrary) {
  using testsupport::contains;
  testsupport::Peer ui(TarvikPath(), {"-nocolor", "ui", "-nobrowse", "-p", "0", "-a", "127.0.0.1"});
  ASSERT_NE(ui.port(), 0);
  // curl stops at its time limit: the socket stays open.
  auto r = RunProgram("curl", {"-s", "-i", "-N", "--max-time", "2", "--http1.1", "-H", "Connection: Upgrade", "-H",
                               "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", ui.url() + "/ws"});
  EXPECT_TRUE(contains(r.out, "HTTP/1.1 101 ")) << r.out;
  EXPECT_TRUE(contains(r.out, "\r\nServer: tarvik\r\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Beast")) << r.out;
}

}  // namespace
