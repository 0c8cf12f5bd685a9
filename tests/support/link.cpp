/*
 * Runs two network namespaces, a server side and a client side, joined by an external emulator
 * process that shapes the traffic between them and logs its counters. The constructor builds all
 * of this in a fixed order and, where a checked step fails, stops early with the reason in
 * unavailable_. Shape then sets the path, the servers and iperf3 run through the In... helpers,
 * and the counters come back through Series, on which Now, Delivered and WaitIdle rest. The
 * destructor takes everything down in reverse, including a half-built link.
 */
#include "link.h"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "peers.h"

namespace testsupport {

namespace {

// %g drops trailing zeros, so 100 gives "100" and 0.5 gives "0.5", where std::to_string would give
// "0.500000".
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// One direction's settings as written to the emulator's config, for example "rate=100mbit
// delay=20ms jitter=0ms loss=0.5% reorder=0%". The queue is named only when it is above zero.
std::string spec(const Direction& d) {
  std::string s = "rate=" + number(d.mbit) + "mbit delay=" + number(d.delayMs) + "ms jitter=" +
                  number(d.jitterMs) + "ms loss=" + number(d.lossPercent) + "% reorder=" +
                  number(d.reorderPercent) + "%";
  if (d.queueMs > 0) s += " queue=" + number(d.queueMs) + "ms";
  return s;
}

}  // namespace

std::string Path::Name() const {
  std::string s = number(mbit) + " Mbit/s, " + number(rttMs) + " ms";
  if (lossPercent > 0) s += ", " + number(lossPercent) + " % loss";
  if (queueMs > 0) s += ", " + number(queueMs) + " ms queue";
  return s;
}

EmulatedLink::EmulatedLink() {
  if (geteuid() != 0) {
    unavailable_ = "needs root to make network namespaces";
    return;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    unavailable_ = "no /dev/net/tun here";
    return;
  }
  // The process ID keeps the names of test processes running at the same time apart.
  std::string tag = std::to_string(getpid());
  server_ = "tv-es-" + tag;
  client_ = "tv-ec-" + tag;
  config_ = tempPath("link.conf");
  log_ = tempPath("link.log");
  std::string a = "tves" + tag, b = "tvec" + tag;  // under 16 characters
  std::ofstream(config_) << "ab rate=0mbit\nba rate=0mbit\n";
  for (const auto& ns : {server_, client_}) {
    auto r = RunProgram("ip", {"netns", "add", ns});
    if (r.status != 0) {
      unavailable_ = "cannot make a network namespace here: " + r.err;
      return;
    }
    // Set after the first namespace already, so that the destructor also cleans up when the second
    // cannot be made.
    made_ = true;
  }
  emu_ = std::make_unique<Background>(TARVIK_BINARY_DIR "/tests/support/linkemu",
                                      std::vector<std::string>{"-a", a, "-b", b, "-config", config_, "-log", log_});
  // The devices must exist before the steps below can move them.
  if (emu_->WaitForLine("ready").empty()) {
    unavailable_ = "the link emulator did not start: " + emu_->Stderr();
    return;
  }
  // Nothing but the tests' own traffic crosses the link (no IPv6 router
  // solicitations).
  for (const auto& ns : {server_, client_}) {
    RunProgram("ip", {"netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                      "net.ipv6.conf.default.disable_ipv6=1"});
  }
  // A: the server's side, B: the client's. A device moved into a namespace
  // keeps its descriptor in the emulator.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", a, "netns", server_},
      {"link", "set", b, "netns", client_},
      {"-n", server_, "addr", "add", kServer, "peer", kClient, "dev", a},
      {"-n", client_, "addr", "add", kClient, "peer", kServer, "dev", b},
      {"-n", server_, "link", "set", a, "up", "mtu", "1500", "txqueuelen", "10000"},
      {"-n", client_, "link", "set", b, "up", "mtu", "1500", "txqueuelen", "10000"},
      {"-n", server_, "link", "set", "lo", "up"},
      {"-n", client_, "link", "set", "lo", "up"},
  };
  // The order matters: each device is moved first, because the "-n" commands look for it inside
  // its namespace. The failure message uses the first three words, so every step needs at least
  // three.
  for (const auto& s : steps) {
    auto r = RunProgram("ip", s);
    if (r.status != 0) {
      unavailable_ = "cannot join the namespaces: ip " + s[0] + " " + s[1] + " " + s[2] + ": " + r.err;
      return;
    }
  }
  // Started only now, since -B needs the server's address to be in place.
  iperf3_ = std::make_unique<Background>("ip", InServer({"iperf3", "-s", "-B", kServer, "-p", "5201"}));
  // The default limit of TCP's receive buffer (6 MiB in a new namespace)
  // would hold a flow below the long fat paths the tests emulate; the
  // program's own windows are what they check.
  for (const auto& ns : {server_, client_}) {
    RunProgram("ip", {"netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.tcp_rmem=4096 131072 67108864",
                      "net.ipv4.tcp_wmem=4096 16384 67108864"});
  }
}

EmulatedLink::~EmulatedLink() {
  servers_.clear();
  iperf3_.reset();
  // Processes still running in a namespace would keep it alive after its name is deleted, so they
  // are killed first.
  if (made_) {
    for (const auto& ns : {server_, client_}) {
      auto pids = RunProgram("ip", {"netns", "pids", ns});
      std::istringstream in(pids.out);
      for (std::string pid; in >> pid;) RunProgram("kill", {pid});
    }
  }
  if (emu_) emu_->Stop(SIGTERM);
  if (made_) {
    RunProgram("ip", {"netns", "del", server_});
    RunProgram("ip", {"netns", "del", client_});
  }
  std::remove(config_.c_str());
  std::remove(log_.c_str());
}

void EmulatedLink::Shape(const Direction& down, const Direction& up) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // signal goes out. "ab" runs from the server's device to the client's, which makes it the down
  // direction.
  std::ofstream(config_) << "ab " << spec(down) << "\nba " << spec(up) << "\n";
  emu_->Signal(SIGHUP);
  emu_->WaitForLine("configured");
}

// Starts one server per option list, each waited for before the next. Returns an empty string on
// success, otherwise the first failure, and later servers are then not started.
std::string EmulatedLink::StartServers(const std::vector<std::vector<std::string>>& options) {
  for (const auto& o : options) {
    servers_.push_back(std::make_unique<Background>(
        "ip", InServer(concat({TarvikPath(), "-nocolor", "server", "-a", kServer}, o))));
    if (servers_.back()->WaitForLine("listening").empty()) return "a server did not start: " + servers_.back()->Stderr();
  }
  return "";
}

// Gives arguments for the ip program, not a whole command line: the caller runs "ip" with them.
std::vector<std::string> EmulatedLink::InServer(const std::vector<std::string>& command) const {
  return concat({"netns", "exec", server_}, command);
}

std::vector<std::string> EmulatedLink::InClient(const std::vector<std::string>& command) const {
  return concat({"netns", "exec", client_}, command);
}

// Reads only what the log gained since the last call and appends it to the cached series_.
std::vector<Counts> EmulatedLink::Series() const {
  std::ifstream in(log_);
  in.seekg(read_);
  // A last line without its newline sets eof and may be half written. It is left alone and read_
  // stays before it, so the next call reads it whole.
  for (std::string line; std::getline(in, line) && !in.eof();) {
    std::istringstream f(line);
    Counts c;
    if (f >> c.at >> c.down.payload >> c.down.packets >> c.down.lost >> c.down.dropped >> c.down.inOrder >>
        c.up.payload >> c.up.packets >> c.up.lost >> c.up.dropped >> c.up.inOrder) {
      series_.push_back(c);
    }
    read_ = in.tellg();
  }
  return series_;
}

namespace {

int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Counts EmulatedLink::Now() const {
  // A change is logged within a millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto series = Series();
  return series.empty() ? Counts{} : series.back();
}

// Bytes moved between two moments, as the difference of two running totals. Both times are
// nanoseconds since the Unix epoch, as EpochNanos returns them.
double EmulatedLink::Delivered(bool down, int64_t from, int64_t to, bool inOrder) const {
  auto series = Series();
  auto bytes = [&](const Counts& c) {
    const Flow& f = down ? c.down : c.up;
    return static_cast<double>(inOrder ? f.inOrder : f.payload);
  };
  // The count at a moment: an entry holds what moved in the millisecond
  // before it, and nothing moved between entries further apart.
  auto at = [&](int64_t t) {
    auto next = std::lower_bound(series.begin(), series.end(), t,
                                 [](const Counts& c, int64_t t) { return c.at < t; });
    if (next == series.begin()) return 0.0;
    if (next == series.end()) return bytes(series.back());
    double before = bytes(*(next - 1)), after = bytes(*next);
    // With entries at 10 ms (1000 bytes) and 50 ms (4000 bytes), the rise is placed between 49 and
    // 50 ms: t = 30 ms gives 1000, t = 49.25 ms gives 1000 + 3000 * 0.25 = 1750.
    int64_t from = std::max((next - 1)->at, next->at - 1'000'000);
    if (t <= from) return before;
    return before + (after - before) * static_cast<double>(t - from) / static_cast<double>(next->at - from);
  };
  return at(to) - at(from);
}

// Idle means no log entry in the last 200 ms, or none at all. The deadline uses the steady clock,
// so a wall clock change cannot stretch it.
Counts EmulatedLink::WaitIdle() const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto series = Series();
    if (series.empty() || series.back().at < wallNow() - 200'000'000) return series.empty() ? Counts{} : series.back();
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the link is still busy after 10 s";
      return series.back();
    }
  }
}

boost::json::value EmulatedLink::Iperf3(const std::vector<std::string>& options, int seconds) const {
  // iperf3's server says nothing when it is ready: wait for its socket
  // (a connection to it would count as a client).
  for (int i = 0; i < 50; i++) {
    // -H leaves out the header, so empty output means nothing listens yet.
    auto r = RunProgram("ip", InServer({"ss", "-Hltn", "sport = :5201"}));
    if (r.status == 0 && !r.out.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto r = RunProgram("ip",
                      InClient(concat({"iperf3", "-c", kServer, "-p", "5201", "-t", std::to_string(seconds), "-J"},
                                      options)),
                      RunOptions{.timeoutSeconds = seconds + 30});
  std::error_code ec;
  auto j = boost::json::parse(r.out, ec);
  // With -J iperf3 reports its own errors inside the JSON, so valid output alone does not prove a
  // good run. Any failure marks the test failed and returns a null value.
  if (ec || r.status != 0 || !j.is_object() || j.as_object().contains("error")) {
    ADD_FAILURE() << "iperf3 " << ::testing::PrintToString(options) << ": " << r.err << r.out;
    return nullptr;
  }
  return j;
}

// Reads the time as UTC and ignores what follows the fraction; text that does not parse gives 0.
int64_t EpochNanos(const std::string& rfc3339) {
  std::tm tm{};
  const char* rest = strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return 0;
  int64_t ns = 0;
  if (*rest == '.') {
    int digits = 0;
    for (rest++; *rest >= '0' && *rest <= '9'; rest++, digits++) ns = ns * 10 + (*rest - '0');
    // Pads the fraction to nine digits: ".25" is read as 25 and becomes 250,000,000 ns.
    for (; digits < 9; digits++) ns *= 10;
  }
  return static_cast<int64_t>(timegm(&tm)) * 1'000'000'000 + ns;
}

}  // namespace testsupport
