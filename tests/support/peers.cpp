/*
 * Starts the programs the end-to-end tests talk to and reads back what they did. Peer launches a
 * process and learns its address from the line it prints when it listens; Server and Fixture only
 * choose the command for it. Nginx works the other way round: it picks a port, writes a
 * configuration around it and tries again if the start fails, with the site text coming from a
 * callback that ResponsivenessNginx also uses. tarvik() runs the program under test with its
 * report and log in temporary files and parses both into an Outcome, whose methods search the
 * records. The small helpers report many problems as test failures and still return, so callers
 * carry on with an empty or negative result.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Occurrences do not overlap: "aa" is found twice in "aaaa". part must not be empty, as the search
// moves on by its length.
int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) n++;
  return n;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A file that cannot be read gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only makes up a name; nothing is created. The process id keeps test processes running side by
// side apart, the serial number the calls within one.
std::string tempPath(const std::string& name) {
  static int serial = 0;
  return ::testing::TempDir() + "tarvik-peers-" + std::to_string(getpid()) + "-" + std::to_string(++serial) +
         "-" + name;
}

// Throws when the key is missing or the number does not fit an int64_t exactly, so a malformed
// report cannot pass as a zero.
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
  // sin_port is still 0 here, so the kernel picks an unused port and getsockname() tells which.
  // Once the socket is closed another process may take the port, which is why Nginx tries several
  // times.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The caller owns the descriptor returned; -1 when nothing accepts.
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

// The failure is recorded but does not end the test: the caller still gets -1.
int connectTo(int port) {
  int fd = tryConnect(port);
  if (fd < 0) ADD_FAILURE() << "connect to 127.0.0.1:" << port << " failed";
  return fd;
}

// Makes a real connection and closes it at once, so the server under test sees one more client.
bool Accepts(int port) {
  int fd = tryConnect(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

std::string certPath(const std::string& name) { return std::string(TARVIK_SOURCE_DIR) + "/lib/tls/certs/" + name; }

Peer::Peer(const std::string& path, const std::vector<std::string>& args)
    : proc_(std::make_unique<Background>(path, args)) {
  std::string line = proc_->WaitForLine("listening on ");
  // Without the line, port_ and url_ keep their initial values.
  if (line.empty()) return;
  // 13 is the length of "listening on ". What follows up to the next space is the address, with or
  // without a scheme.
  std::string address = line.substr(line.find("listening on ") + 13);
  address = address.substr(0, address.find(' '));
  port_ = std::stoi(address.substr(address.rfind(':') + 1));
  url_ = address.find("://") == std::string::npos ? "http://" + address : address;
}

Peer::~Peer() { proc_->Stop(SIGTERM); }

// Ends the peer before reading its output, so ask for the log last. The destructor then calls
// Stop() a second time.
std::string Peer::Log() {
  proc_->Stop(SIGTERM);
  return proc_->Stderr();
}

Fixture::Fixture(const std::string& mode)
    : Peer("python3", {std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/http_fixture.py", mode}) {}

// User and system time of the process itself, without its children; -1 when there is no such
// process.
double CPUSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces): state is
  // the 3rd field, utime and stime the 14th and 15th.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it, so the first field read is number 3: "12 (a b) S
  // 1" leaves "S 1".
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: 250 ticks at 100 a second are 2.5 s.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Disk space held by the regular files a process has open, deleted ones included, since stat()
// goes through the descriptor's link. A file open twice counts twice, and an unreadable directory
// gives 0.
long OpenFilesKiB(int pid) {
  long kib = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat st {};
    // st_blocks is in units of 512 bytes, so half of it is KiB; holes in a sparse file add
    // nothing.
    if (stat(fd.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) kib += long(st.st_blocks) / 2;
  }
  return kib;
}

long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives the value in KiB; stol skips the padding before it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Port 0 leaves the choice to the system; Peer reads the real port from the server's output.
Server::Server(const std::vector<std::string>& options)
    : Peer(TarvikPath(), concat({"-nocolor", "server", "-p", "0"}, options)) {}

Nginx::Nginx(bool tls)
    : Nginx(tls, [tls](const std::string& dir, int port) {
        // The callback runs again for each attempt at a port, with the same directory: the big
        // file is written once.
        if (!std::filesystem::exists(dir + "/10M")) {
          std::ofstream(dir + "/10M", std::ios::binary) << std::string(10 * kMiB, 'n');
        }
        std::string self = "http://127.0.0.1:" + std::to_string(port);
        if (tls) self = "https://localhost:" + std::to_string(port);
        return "    root " + dir + ";\n    client_max_body_size 0;\n"
               // The body of an upload is read (proxied to a reply that
               // drops it), not refused unread.
               "    location /sink { proxy_pass " + self + "/ok; proxy_ssl_verify off; }\n"
               "    location = /ok { return 200 \"ok\"; }\n";
      }) {}

// Makes up to five attempts, each with a new port and a configuration written for it. If all fail,
// port_ stays 0 and proc_ keeps the last process, so Stderr() can still tell why.
Nginx::Nginx(bool tls, const Site& site, int workers) : tls_(tls), workers_(workers) {
  dir_ = tempPath("nginx");
  std::filesystem::create_directories(dir_);
  for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
    int port = freePort();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(dir_ + "/nginx.conf") << config(port, site(dir_, port));
    proc_ = std::make_unique<Background>(
        "nginx", std::vector<std::string>{"-p", dir_, "-c", dir_ + "/nginx.conf", "-e", "stderr"});
    // The last notice of the start-up, written once the sockets listen.
    if (!proc_->WaitForLine("getrlimit(RLIMIT_NOFILE)").empty()) {
      port_ = port;
    } else {
      proc_->Stop(SIGKILL);
    }
  }
}

Nginx::~Nginx() {
  // Stopped first, as nginx keeps its logs and temporary files in the directory removed next.
  if (proc_) proc_->Stop(SIGTERM);
  RunProgram("rm", {"-rf", dir_});
}

std::string Nginx::url() const { return url(port_); }

std::string Nginx::url(int port) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port);
}

std::string Nginx::Stderr() const { return proc_ ? proc_->Stderr() : ""; }

// The process started, then its children: the master and its workers when there are several
// workers, else the single process alone.
std::vector<int> Nginx::Pids() const {
  if (!proc_) return {};
  std::vector<int> pids{proc_->Pid()};
  std::string p = std::to_string(proc_->Pid());
  std::istringstream children(slurp("/proc/" + p + "/task/" + p + "/children"));
  for (int pid; children >> pid;) pids.push_back(pid);
  return pids;
}

// nginx logs a request when it ends, so a connection still open may owe a line. This polls up to
// 100 times, 100 ms apart, and on giving up records a failure and returns the log as it is. The
// polls leave no lines themselves: their location has its access log off.
std::string Nginx::AccessLog() const {
  // stub_status counts the connections open now, the one asking included.
  std::string status;
  for (int i = 0; i < 100; i++) {
    status = RunProgram("curl", {"-s", "-k", "--max-time", "5", url() + "/nginx-status"}).out;
    // The space after the 1 keeps 10 or 12 connections from matching.
    if (status.rfind("Active connections: 1 ", 0) == 0) return slurp(dir_ + "/access.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "nginx still has connections: " << status;
  return slurp(dir_ + "/access.log");
}

std::string Nginx::config(int port, const std::string& site) const {
  // All temporary paths lie in the test's own directory, in place of nginx's built-in ones, and go
  // with it.
  std::string temp = "  client_body_temp_path " + dir_ + ";\n  proxy_temp_path " + dir_ + ";\n  fastcgi_temp_path " +
                     dir_ + ";\n  uwsgi_temp_path " + dir_ + ";\n  scgi_temp_path " + dir_ + ";\n";
  std::string listen = "    listen 127.0.0.1:" + std::to_string(port) + (tls_ ? " ssl http2" : "") + ";\n";
  if (tls_) {
    listen += "    ssl_certificate " + certPath("localhost.pem") + ";\n    ssl_certificate_key " +
              certPath("localhost.key") + ";\n";
  }
  // Connections count upstream ones too: room for a client's many.
  std::string processes = workers_ > 1 ? "master_process on;\nworker_processes " + std::to_string(workers_)
                                       : std::string("master_process off;\nworker_processes 1");
  // With "daemon off" the process started stays nginx itself, the one that Pid() names and signals
  // reach. The notice level is needed too: the constructor waits for a notice on standard error.
  return "daemon off;\n" + processes + ";\npid " + dir_ +
         "/nginx.pid;\nerror_log stderr notice;\nevents { worker_connections 1024; }\nhttp {\n"
         "  access_log " + dir_ + "/access.log;\n" + temp + "  server {\n" + listen +
         "    location = /nginx-status { stub_status; access_log off; }\n" + site + "  }\n}\n";
}

namespace {

// A configuration of the responsiveness test server (§8.1).
std::string nqConfig(const std::string& large, const std::string& small, const std::string& upload) {
  // The URLs are pasted in unescaped, so they must hold no quotes or backslashes.
  return R"({"version":1,"urls":{"large_download_url":")" + large + R"(","small_download_url":")" + small +
         R"(","upload_url":")" + upload + R"("}})";
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file of zeros that takes no disk.
void sparseFile(const std::string& path, int64_t size) {
  // truncate() does not create a file, so an empty one comes first.
  writeFile(path, "");
  if (truncate(path.c_str(), size) != 0) ADD_FAILURE() << "truncate " << path << " failed";
}

}  // namespace

// Four workers: a worker busy with load connections leaves the new
// connections of probes to another.
ResponsivenessNginx::ResponsivenessNginx()
    : sink_("sink"), nginx_(true, [this](const std::string& dir, int port) { return site(dir, port); }, 4) {}

std::string ResponsivenessNginx::url() const { return "https://127.0.0.1:" + std::to_string(port()); }

// A variant is the name of a directory under /bad that site() fills: "short" gives
// /bad/short/.well-known/nq, and an empty one the good configuration.
std::string ResponsivenessNginx::ConfigURL(const std::string& variant) const {
  return url() + (variant.empty() ? "" : "/bad/" + variant) + "/.well-known/nq";
}

// Runs while nginx_ is still being constructed, so the port comes as an argument, and sink_ must
// already be up: it has to be declared before nginx_.
std::string ResponsivenessNginx::site(const std::string& dir, int port) const {
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  if (!std::filesystem::exists(dir + "/large")) {
    // 8 GiB; the shift needs the 64-bit type, as the result does not fit an int.
    sparseFile(dir + "/large", int64_t(8) << 30);
    sparseFile(dir + "/bad/short/large", 4 * kMiB);
    writeFile(dir + "/small", "x");
  }
  std::string nq = "/.well-known/nq";
  // Unlike the files above, the configurations hold the port and are written anew for each
  // attempt.
  writeFile(dir + nq, nqConfig(base + "/large", base + "/small", base + "/upload"));
  // The same server under two host names, so only the host of the small download differs.
  writeFile(dir + "/bad/hosts" + nq,
            nqConfig(base + "/large", "https://localhost:" + std::to_string(port) + "/small", base + "/upload"));
  // Leaves out upload_url.
  writeFile(dir + "/bad/missing" + nq, R"({"version":1,"urls":{"large_download_url":")" + base +
                                           R"(/large","small_download_url":")" + base + R"(/small"}})");
  // The location for the configurations matches under /bad too, so this page is served as
  // application/json.
  writeFile(dir + "/bad/nonjson" + nq, "<html><body>no configuration here</body></html>\n");
  writeFile(dir + "/bad/short" + nq, nqConfig(base + "/bad/short/large", base + "/small", base + "/upload"));
  // The upload URL leads to a location that takes bodies of at most 1 KiB; nginx answers larger
  // ones with an error.
  writeFile(dir + "/bad/refuse" + nq, nqConfig(base + "/large", base + "/small", base + "/bad/refuse/upload"));
  std::string sink = "http://127.0.0.1:" + sink_.portText();
  return "    root " + dir + ";\n" +
         "    default_type application/octet-stream;\n"
         // nginx 1.22 offers TLS 1.3 only when told.
         "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         // A client's probes on its load connections are many requests.
         "    keepalive_requests 1000000;\n"
         // Files are read in a thread, 1 MiB at a time: otherwise a download
         // to a fast reader keeps its worker for seconds, and new
         // connections (the probes) wait that long for their handshake.
         "    aio threads;\n"
         "    output_buffers 2 1m;\n"
         "    location ~ /\\.well-known/nq$ { default_type application/json; }\n"
         // An upload goes on to the sink as it arrives, never to disk; the
         // buffer is the stream's receive window, so it sets the speed.
         "    location = /upload {\n"
         "      client_max_body_size 0;\n"
         "      client_body_buffer_size 4m;\n"
         "      proxy_request_buffering off;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_pass " + sink + ";\n" +
         "    }\n"
         "    location = /bad/refuse/upload { client_max_body_size 1k; proxy_pass " + sink + "; }\n";
}

// Counts exact matches; a record without a message, or with one that is no string, is passed over.
int Outcome::Records(const std::string& message) const {
  int n = 0;
  for (const auto& r : records) {
    if (auto* m = r.if_contains("message"); m && m->is_string() && m->as_string() == message) n++;
  }
  return n;
}

// Counts the "ended" records with this cause; those lacking either field are passed over.
int Outcome::Ended(const std::string& cause) const {
  int n = 0;
  for (const auto& r : records) {
    auto* m = r.if_contains("message");
    auto* c = r.if_contains("cause");
    if (m && c && m->as_string() == "ended" && c->as_string() == cause) n++;
  }
  return n;
}

// The text of the first error on standard error, or empty: error="no route" jobid=1 gives no
// route. It relies on the -nocolor that tarvik() passes, as colour codes would break up the mark.
std::string Outcome::Failure() const {
  const std::string mark = "WRN error error=\"";
  auto at = run.err.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  // If the end mark is missing, the length wraps to a huge value and substr takes the rest of the
  // output.
  return run.err.substr(at, run.err.find("\" jobid=", at) - at);
}

boost::json::object Outcome::RPMRecord() const {
  if (responsiveness.size() != 1 || !responsiveness[0].is_object()) {
    ADD_FAILURE() << "not one Responsiveness record: " << boost::json::serialize(responsiveness) << "\n"
                  << run.out << run.err;
    // The caller gets an empty object, on which num() and str() throw.
    return {};
  }
  return responsiveness[0].as_object();
}

Outcome tarvik(const std::vector<std::string>& command, const std::vector<std::string>& global,
               const std::map<std::string, std::string>& env) {
  std::string json = tempPath("report.json");
  std::string log = tempPath("log.json");
  std::vector<std::string> options{"-nocolor", "-verbose", "-formatV4", "1234", "-formatV6", "12345678",
                                   "-log",     log,        "-json",     json};
  Outcome o;
  // The order matters: the global options go before the command and its own arguments.
  o.run = RunTarvik(concat(concat(options, global), command), RunOptions{.env = env});
  std::error_code ec;
  // A run that wrote no report leaves an empty text, which fails to parse and is reported below.
  auto report = boost::json::parse(slurp(json), ec);
  if (ec || !report.is_object() || !report.as_object().contains("Results")) {
    ADD_FAILURE() << "no JSON report: " << o.run.err;
  } else {
    o.results = report.as_object().at("Results").as_array();
    auto* rpm = report.as_object().if_contains("Responsiveness");
    // A report without this list is no failure here; RPMRecord() complains if a test asks for it.
    if (rpm && rpm->is_array()) o.responsiveness = rpm->as_array();
  }
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    auto record = boost::json::parse(line, ec);
    // The log is one JSON object a line. Other lines are dropped silently, so the counts of
    // Outcome cover only what parsed.
    if (!ec && record.is_object()) o.records.push_back(record.as_object());
  }
  std::remove(json.c_str());
  std::remove(log.c_str());
  return o;
}

}  // namespace testsupport
