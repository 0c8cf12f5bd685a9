// The speed-test server as clients meet it: the real binary driven by curl
// over loopback, in clear and over TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <boost/json/parse.hpp>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "run.h"

namespace {

using testsupport::Background;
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

std::string rootCA() { return std::string(TARVIK_SOURCE_DIR) + "/lib/crypto/certs/root.pem"; }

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

TEST(Server, LandingPageOverTLS) {
  Server s({"-self"});
  ASSERT_EQ(s.url().rfind("https://127.0.0.1:", 0), 0u) << s.proc().Stderr();
  std::string url = "https://localhost:" + std::to_string(s.port()) + "/";
  auto page = boost::json::parse(curl({"--cacert", rootCA(), url})).as_object();
  EXPECT_EQ(page.at("Server").as_string(), "tarvik v0.0.16");
  EXPECT_EQ(page.at("Proto").as_string(), "HTTP/1.1");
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

// A raw connection to the server.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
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
