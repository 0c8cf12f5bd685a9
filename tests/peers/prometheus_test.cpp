// `server -metrics` scraped by a real Prometheus (Debian's package) while
// transfers run, then asked over its HTTP API for what it stored; and
// /metrics under many clients at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "peers.h"

using namespace testsupport;

namespace {

// Prometheus with a configuration of its own (one job scraping target
// every second) and its storage in a directory of its own; on a port that
// was free a moment ago, and another when that one is taken.
class Prometheus {
 public:
  Prometheus(const std::string& target, bool tls) {
    dir_ = tempPath("prometheus");
    std::filesystem::create_directories(dir_ + "/data");
    std::ofstream(dir_ + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: tarvik\n"
        << (tls ? "    scheme: https\n    tls_config:\n      insecure_skip_verify: true\n" : "")
        << "    static_configs:\n      - targets: ['" << target << "']\n";
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = freePort();
      // Errors only on its standard error: nobody reads that pipe while
      // the test runs.
      proc_ = std::make_unique<Background>(
          "prometheus", std::vector<std::string>{"--config.file=" + dir_ + "/prometheus.yml",
                                                 "--storage.tsdb.path=" + dir_ + "/data",
                                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                                 "--log.level=error"});
      for (int i = 0; i < 300 && !ready_; ++i) {
        auto r = RunProgram("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "1", url() + "/-/ready"});
        ready_ = r.out == "200";
        if (!ready_ && proc_->WaitExit(0) != -1) break;  // ended: the port was taken
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ready_) proc_->Stop(SIGKILL);
    }
  }
  ~Prometheus() {
    if (proc_) proc_->Stop(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Stderr() const { return proc_ ? proc_->Stderr() : ""; }

  // The value of an instant query that gives one number (-1: none, or
  // another answer).
  double Query(const std::string& promql) const {
    auto r = RunProgram("curl", {"-s", "--max-time", "5", "-G", url() + "/api/v1/query", "--data-urlencode",
                                 "query=" + promql});
    boost::system::error_code ec;
    auto v = boost::json::parse(r.out, ec);
    if (ec || !v.is_object() || v.at("status") != "success") return -1;
    auto& result = v.at("data").at("result").as_array();
    if (result.size() != 1) return -1;
    return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
  }

  // Waits (up to a bound) until the query gives want, after the scrapes
  // that carry it; returns the last value seen.
  double WaitFor(const std::string& promql, double want) const {
    double got = -1;
    for (int i = 0; i < 200; ++i) {
      got = Query(promql);
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }

 private:
  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Background> proc_;
};

struct Transfer {
  std::string protocol;  // the report's: HTTP/1.1, HTTP/2.0, HTTP/3.0
  int64_t rx = 0, tx = 0;
};

// One client run with its JSON report; the first record.
Transfer run(const std::vector<std::string>& args) {
  std::string json = tempPath("report.json");
  auto r = RunTarvik(concat({"-nocolor", "-json", json}, args));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  boost::system::error_code ec;
  auto v = boost::json::parse(slurp(json), ec);
  std::filesystem::remove(json);
  if (ec || v.at("Results").as_array().empty()) {
    ADD_FAILURE() << "no report: " << r.out << r.err;
    return {};
  }
  auto& rec = v.at("Results").as_array()[0];
  return {str(rec, "protocol"), num(rec, "rxbytes"), num(rec, "txbytes")};
}

// Downloads and uploads over HTTP/1.1, HTTP/2 and HTTP/3 with a refused
// request between them: what Prometheus stored is what the clients got and
// sent, by protocol and direction, each transfer counted once, complete.
TEST(Prometheus, ScrapesWhatTheTransfersMoved) {
  Server s({"-metrics", "-http3"});
  ASSERT_NE(s.port(), 0);
  Prometheus prom("127.0.0.1:" + s.portText(), true);
  ASSERT_TRUE(prom.ready()) << prom.Stderr();
  // Scraped before anything ran: every later value is an increase.
  EXPECT_EQ(prom.WaitFor(R"(up{job="tarvik"})", 1), 1);

  std::string url = "https://127.0.0.1:" + s.portText();
  struct Case {
    std::vector<std::string> args;
    std::string protocol, label, direction;
  } cases[] = {
      {{"get", "-k", "-http1.1", url + "/3M"}, "HTTP/1.1", "http1", "tx"},
      {{"get", "-k", "-http2", url + "/2M"}, "HTTP/2.0", "h2", "tx"},
      {{"get", "-k", "-http2", url + "/1M"}, "HTTP/2.0", "h2", "tx"},
      {{"get", "-k", "-http3", url + "/1M"}, "HTTP/3.0", "h3", "tx"},
      {{"put", "-k", "-http1.1", "-size", "1M", url + "/"}, "HTTP/1.1", "http1", "rx"},
      {{"put", "-k", "-http2", "-size", "2M", url + "/"}, "HTTP/2.0", "h2", "rx"},
  };
  std::map<std::pair<std::string, std::string>, std::pair<int64_t, int>> want;  // bytes, transfers
  for (const auto& c : cases) {
    Transfer t = run(c.args);
    EXPECT_EQ(t.protocol, c.protocol) << c.args[3];
    auto& w = want[{c.label, c.direction}];
    // A download's figure is what the client received; an upload's what
    // it sent.
    w.first += c.direction == "tx" ? t.rx : t.tx;
    w.second += 1;
  }
  auto refused = RunProgram("curl", {"-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", url + "/nothing-here"});
  EXPECT_EQ(refused.out, "404");

  for (const auto& [key, value] : want) {
    auto [label, direction] = key;
    std::string sel = "{protocol=\"" + label + "\",direction=\"" + direction + "\"";
    EXPECT_EQ(prom.WaitFor("tarvik_transfer_bytes_total" + sel + "}", value.first), value.first) << sel;
    EXPECT_EQ(prom.WaitFor("tarvik_transfers_total" + sel + ",outcome=\"completed\"}", value.second), value.second)
        << sel;
    EXPECT_EQ(prom.Query("tarvik_transfers_started_total" + sel + "}"), value.second) << sel;
  }
  EXPECT_EQ(prom.Query(R"(sum(tarvik_transfers_total{outcome!="completed"}))"), 0);
  EXPECT_EQ(prom.WaitFor(R"(tarvik_requests_refused_total{reason="not_found"})", 1), 1);
  // Every request went into the histogram of its protocol (uploads: one
  // request each; the downloads of HTTP/1.1 and HTTP/2 one each as well).
  EXPECT_GE(prom.Query(R"(sum(tarvik_request_duration_seconds_count))"), 7);
  EXPECT_GT(prom.Query("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(prom.Query("process_cpu_seconds_total"), 0);
  EXPECT_GT(prom.Query("process_start_time_seconds"), 1.6e9);
  // Prometheus read the families as the types they say.
  auto meta = RunProgram("curl", {"-s", "--max-time", "5", prom.url() + "/api/v1/metadata"});
  for (const char* family : {"\"tarvik_request_duration_seconds\":[{\"type\":\"histogram\"",
                             "\"tarvik_transfer_bytes_total\":[{\"type\":\"counter\"",
                             "\"tarvik_connections_active\":[{\"type\":\"gauge\""}) {
    EXPECT_TRUE(contains(meta.out, family)) << family << "\n" << meta.out;
  }
}

// A layer-4 server in the same run as an HTTP server with -metrics is
// counted under its own protocol: what its clients moved, each transfer
// once.
TEST(Prometheus, CountsLayerFourServersOfTheSameRun) {
  Peer both(TarvikPath(), {"-nocolor", "server", "-P", "tcp", "-p", "0", "server", "-metrics", "-p", "0"});
  ASSERT_NE(both.port(), 0);
  // The two servers start side by side: the layer-4 one may say so
  // before or after the HTTP one.
  std::string log = both.proc().Stderr();
  if (!contains(log, "L4 TCP server listening")) log = both.proc().WaitForLine("L4 TCP server listening");
  std::smatch m;
  static const std::regex l4("L4 TCP server listening 127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(std::regex_search(log, m, l4)) << both.proc().Stderr();
  std::string target = "tcp://127.0.0.1:" + std::string(m[1]);
  Transfer down = run({"get", "-size", "2M", target});
  Transfer up = run({"put", "-size", "1M", target});
  EXPECT_EQ(down.rx, 2 * kMiB);
  EXPECT_EQ(up.tx, kMiB);
  std::vector<std::string> want = {
      "tarvik_transfer_bytes_total{protocol=\"tcp\",direction=\"tx\"} " + std::to_string(down.rx),
      "tarvik_transfer_bytes_total{protocol=\"tcp\",direction=\"rx\"} " + std::to_string(up.tx),
      "tarvik_transfers_total{protocol=\"tcp\",direction=\"tx\",outcome=\"completed\"} 1",
      "tarvik_transfers_total{protocol=\"tcp\",direction=\"rx\",outcome=\"completed\"} 1"};
  // The server ends its side of a transfer a moment after the client has
  // all it needs: asked again until it has (bounded).
  std::string text;
  auto allThere = [&] {
    for (const auto& line : want) {
      if (!contains(text, line + "\n")) return false;
    }
    return true;
  };
  for (int i = 0; i < 100 && !allThere(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = RunProgram("curl", {"-s", "--max-time", "5", both.url() + "/metrics"}).out;
  }
  for (const auto& line : want) EXPECT_TRUE(contains(text, line + "\n")) << line << "\n" << text;
}

// A well-formed /metrics reply: status, type, length, a body of HELP, TYPE
// and sample lines only.
bool wellFormed(const std::string& head, const std::string& body, std::string& why) {
  static const std::regex sample(R"(^[a-z_]+(\{[a-z_]+="[A-Za-z0-9_.+]*"(,[a-z_]+="[A-Za-z0-9_.+]*")*\})? [-+0-9.eInfNa]+$)");
  if (!head.starts_with("HTTP/1.1 200 ")) return why = "status: " + head, false;
  if (!contains(head, "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n")) return why = "type: " + head, false;
  if (body.empty() || body.back() != '\n') return why = "no final line end", false;
  for (size_t start = 0, end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = body.substr(start, end - start);
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    if (!std::regex_match(line, sample)) return why = "line: " + line, false;
  }
  return true;
}

// Reads one reply (head and Content-Length body) from fd; false when the
// connection ended or stalled first.
bool readReply(int fd, std::string& pending, std::string& head, std::string& body) {
  char buf[16384];
  for (;;) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = pending.substr(0, end + 4);
      std::smatch m;
      static const std::regex length("Content-Length: ([0-9]+)\r\n");
      if (!std::regex_search(head, m, length)) return false;
      size_t n = std::stoul(m[1]);
      if (pending.size() >= end + 4 + n) {
        body = pending.substr(end + 4, n);
        pending.erase(0, end + 4 + n);
        return true;
      }
    }
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    pending.append(buf, static_cast<size_t>(got));
  }
}

// 1000 scrapes from 200 connections at once (the api command's /metrics
// too) leave the server's memory where it was, every reply complete and
// well-formed; what a client puts in the URL never becomes a label, and
// other methods are refused.
TEST(Prometheus, ManyClientsCostBoundedMemory) {
  Peer api(TarvikPath(), {"-nocolor", "api", "-metrics", "-p", "0"});
  ASSERT_NE(api.port(), 0);
  long before = ResidentKiB(api.proc().Pid());
  constexpr int kConns = 200, kRounds = 5;
  std::vector<int> fds;
  std::vector<std::string> pending(kConns);
  for (int i = 0; i < kConns; ++i) {
    int fd = connectTo(api.port());
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fds.push_back(fd);
  }
  int good = 0;
  std::string firstFault;
  for (int round = 0; round < kRounds; ++round) {
    // Every connection asks before any reply is read: 200 at once.
    for (int i = 0; i < kConns; ++i) {
      std::string req = "GET /metrics?protocol=%22evil" + std::to_string(i) +
                        "%22 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client: " + std::to_string(i) + "\r\n\r\n";
      ASSERT_EQ(write(fds[i], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    }
    for (int i = 0; i < kConns; ++i) {
      std::string head, body, why;
      if (!readReply(fds[i], pending[i], head, body)) {
        if (firstFault.empty()) firstFault = "no complete reply on connection " + std::to_string(i);
        continue;
      }
      if (!wellFormed(head, body, why) || contains(body, "evil")) {
        if (firstFault.empty()) firstFault = why.empty() ? "the URL reached the body" : why;
        continue;
      }
      ++good;
    }
  }
  long during = ResidentKiB(api.proc().Pid());
  for (int fd : fds) close(fd);
  EXPECT_EQ(good, kConns * kRounds) << firstFault;
  EXPECT_LT(during - before, 64 * 1024) << "before " << before << " KiB, with 200 clients " << during << " KiB";

  auto post = RunProgram("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", api.url() + "/metrics"});
  EXPECT_EQ(post.out, "405");
  // Without -metrics there is no such path.
  Server plain({});
  auto none = RunProgram("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", plain.url() + "/metrics"});
  EXPECT_EQ(none.out, "404");
}

}  // namespace
