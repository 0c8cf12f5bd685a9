/*
 * Starts servers for tests to talk to, runs the program under test, and turns what it leaves
 * behind into values a test can check. Peer launches a Background process and learns its port and
 * address from the line it prints; Server and Fixture only supply the command line. Nginx instead
 * writes a configuration for a port probed beforehand, and tries again with another when the start
 * fails. tarvik() gives each run its own report and log files and parses them into an Outcome,
 * whose methods search the parsed records and the captured standard error.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace testsupport {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" is
// found twice in "aaaa". The part must not be empty, or the search position would not advance.
int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) n++;
  return n;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A file that cannot be opened reads as an empty string, which tarvik() then reports as a missing
// JSON report.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id keeps test programs running at the same time apart, the serial number keeps calls
// within one program apart. Only the name is made; nothing is created on disk.
std::string tempPath(const std::string& name) {
  static int serial = 0;
  return ::testing::TempDir() + "tarvik-peers-" + std::to_string(getpid()) + "-" + std::to_string(++serial) +
         "-" + name;
}

// Throws when the key is missing or the value does not fit an int64_t exactly, so a wrong report
// cannot pass as 0.
int64_t num(const boost::json::value& v, const char* key) { return v.as_object().at(key).to_number<int64_t>(); }

std::string str(const boost::json::value& v, const char* key) {
  return std::string(v.as_object().at(key).as_string());
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  // The port in the address is still 0 here, which makes the kernel pick a free one; getsockname
  // then reads back the choice.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The caller owns the descriptor it gets and has to close it; on failure the socket is closed
// here.
int tryConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectTo(int port) {
  int fd = tryConnect(port);
  if (fd < 0) ADD_FAILURE() << "connect to 127.0.0.1:" << port << " failed";
  return fd;
}

bool Accepts(int port) {
  int fd = tryConnect(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

std::string certPath(const std::string& name) { return std::string(TARVIK_SOURCE_DIR) + "/lib/tls/certs/" + name; }

Peer::Peer(const std::string& path, const std::vector<std::string>& args)
    : proc_(std::make_unique<Background>(path, args)) {
  std::string line = proc_->WaitForLine("listening on ");
  // Without the line the port stays 0 and the URL empty, which is how a test can tell that the
  // program did not start.
  if (line.empty()) return;
  std::string address = line.substr(line.find("listening on ") + 13);
  address = address.substr(0, address.find(' '));
  // The last colon is the one before the port, also after a scheme or in an IPv6 address such as
  // [::1]:8080.
  port_ = std::stoi(address.substr(address.rfind(':') + 1));
  url_ = address.find("://") == std::string::npos ? "http://" + address : address;
}

Peer::~Peer() { proc_->Stop(SIGTERM); }

// Stop reads the rest of the pipe before it returns. The destructor may call it again, since a
// second Stop just returns the stored status.
std::string Peer::Log() {
  proc_->Stop(SIGTERM);
  return proc_->Stderr();
}

Fixture::Fixture(const std::string& mode)
    : Peer("python3", {std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/http_fixture.py", mode}) {}

double CPUSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces): state is
  // the 3rd field, utime and stime the 14th and 15th.
  auto close = stat.rfind(')');
  // No parenthesis means that the stat file could not be read, as for a process that is gone.
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it, so the first field read is number 3, the state.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both times are in clock ticks: with 100 ticks a second, utime 150 and stime 50 give 2.0
  // seconds.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks before the number and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Port 0 lets the system choose, and Peer reads the real port from the server's output.
Server::Server(const std::vector<std::string>& options)
    : Peer(TarvikPath(), concat({"-nocolor", "server", "-p", "0"}, options)) {}

Nginx::Nginx(bool tls) : tls_(tls) {
  dir_ = tempPath("nginx");
  RunProgram("mkdir", {"-p", dir_});
  std::ofstream(dir_ + "/10M", std::ios::binary) << std::string(10 * kMiB, 'n');
  // Another process can take the probed port before nginx binds it, hence up to five attempts,
  // each with a new port. If all fail, port_ stays 0.
  for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
    int port = freePort();
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before nginx reads it.
    std::ofstream(dir_ + "/nginx.conf") << config(port);
    proc_ = std::make_unique<Background>(
        "nginx", std::vector<std::string>{"-p", dir_, "-c", dir_ + "/nginx.conf", "-e", "stderr"});
    // The last notice of the start-up, written once the sockets listen.
    if (!proc_->WaitForLine("getrlimit(RLIMIT_NOFILE)").empty()) {
      port_ = port;
    } else {
      // An empty line means that nginx ended early or stayed silent for the timeout; it must be
      // gone before the next attempt replaces proc_.
      proc_->Stop(SIGKILL);
    }
  }
}

// nginx is stopped first, because its configuration, pid file and temporary files live in the
// directory removed here.
Nginx::~Nginx() {
  if (proc_) proc_->Stop(SIGTERM);
  RunProgram("rm", {"-rf", dir_});
}

std::string Nginx::url() const { return url(port_); }

std::string Nginx::url(int port) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port);
}

std::string Nginx::Stderr() const { return proc_ ? proc_->Stderr() : ""; }

// Running in the foreground without a master process keeps nginx under the process id that
// Background signals. The temporary paths all point into dir_, so no system directory has to be
// writable. The port is a parameter because port_ is set only after a successful start.
std::string Nginx::config(int port) const {
  std::string temp = "  client_body_temp_path " + dir_ + ";\n  proxy_temp_path " + dir_ + ";\n  fastcgi_temp_path " +
                     dir_ + ";\n  uwsgi_temp_path " + dir_ + ";\n  scgi_temp_path " + dir_ + ";\n";
  std::string listen = "    listen 127.0.0.1:" + std::to_string(port) + (tls_ ? " ssl http2" : "") + ";\n";
  if (tls_) {
    listen += "    ssl_certificate " + certPath("localhost.pem") + ";\n    ssl_certificate_key " +
              certPath("localhost.key") + ";\n";
  }
  return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir_ +
         "/nginx.pid;\nerror_log stderr notice;\nevents { worker_connections 64; }\nhttp {\n"
         "  access_log off;\n" + temp + "  server {\n" + listen + "    root " + dir_ +
         ";\n    client_max_body_size 0;\n"
         // The body of an upload is read (proxied to a reply that drops
         // it), not refused unread.
         "    location /sink { proxy_pass " + url(port) + "/ok; proxy_ssl_verify off; }\n"
         "    location = /ok { return 200 \"ok\"; }\n  }\n}\n";
}

int Outcome::Records(const std::string& message) const {
  int n = 0;
  for (const auto& r : records) {
    if (auto* m = r.if_contains("message"); m && m->is_string() && m->as_string() == message) n++;
  }
  return n;
}

int Outcome::Ended(const std::string& cause) const {
  int n = 0;
  for (const auto& r : records) {
    auto* m = r.if_contains("message");
    auto* c = r.if_contains("cause");
    if (m && c && m->as_string() == "ended" && c->as_string() == cause) n++;
  }
  return n;
}

// Cuts the text between two fixed marks: WRN error error="timeout" jobid=1 gives timeout. Only the
// first such warning counts.
std::string Outcome::Failure() const {
  const std::string mark = "WRN error error=\"";
  auto at = run.err.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return run.err.substr(at, run.err.find("\" jobid=", at) - at);
}

Outcome tarvik(const std::vector<std::string>& command, const std::vector<std::string>& global,
               const std::map<std::string, std::string>& env) {
  std::string json = tempPath("report.json");
  std::string log = tempPath("log.json");
  std::vector<std::string> options{"-nocolor", "-verbose", "-formatV4", "1234", "-formatV6", "12345678",
                                   "-log",     log,        "-json",     json};
  Outcome o;
  // Global options follow the fixed ones and come before the command, the order in which they are
  // passed on.
  o.run = RunTarvik(concat(concat(options, global), command), RunOptions{.env = env});
  std::error_code ec;
  auto report = boost::json::parse(slurp(json), ec);
  // A run without a usable report fails the test but still returns, so the caller can look at the
  // status, the output and the log records.
  if (ec || !report.is_object() || !report.as_object().contains("Results")) {
    ADD_FAILURE() << "no JSON report: " << o.run.err;
  } else {
    o.results = report.as_object().at("Results").as_array();
  }
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    auto record = boost::json::parse(line, ec);
    // The log holds one JSON object per line; lines that do not parse as an object are skipped.
    if (!ec && record.is_object()) o.records.push_back(record.as_object());
  }
  std::remove(json.c_str());
  std::remove(log.c_str());
  return o;
}

}  // namespace testsupport
