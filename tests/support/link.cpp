#include "link.h"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <ctime>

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

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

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
    made_ = true;
  }
  emu_ = std::make_unique<Background>(TARVIK_BINARY_DIR "/tests/support/linkemu",
                                      std::vector<std::string>{"-a", a, "-b", b, "-config", config_, "-log", log_});
  if (emu_->WaitForLine("ready").empty()) {
    unavailable_ = "the link emulator did not start: " + emu_->Stderr();
    return;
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
  for (const auto& s : steps) {
    auto r = RunProgram("ip", s);
    if (r.status != 0) {
      unavailable_ = "cannot join the namespaces: ip " + s[0] + " " + s[1] + " " + s[2] + ": " + r.err;
      return;
    }
  }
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
  iperf3_.reset();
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
  std::ofstream(config_) << "ab " << spec(down) << "\nba " << spec(up) << "\n";
  emu_->Signal(SIGHUP);
  emu_->WaitForLine("configured");
}

std::vector<std::string> EmulatedLink::InServer(const std::vector<std::string>& command) const {
  return concat({"netns", "exec", server_}, command);
}

std::vector<std::string> EmulatedLink::InClient(const std::vector<std::string>& command) const {
  return concat({"netns", "exec", client_}, command);
}

std::vector<Counts> EmulatedLink::Series() const {
  std::vector<Counts> series;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    Counts c;
    if (f >> c.at >> c.down.payload >> c.down.packets >> c.down.lost >> c.down.dropped >> c.up.payload >>
        c.up.packets >> c.up.lost >> c.up.dropped) {
      series.push_back(c);
    }
  }
  return series;
}

Counts EmulatedLink::Now() const {
  // The next line of the log is at most 10 ms away.
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto series = Series();
  return series.empty() ? Counts{} : series.back();
}

double EmulatedLink::Delivered(bool down, int64_t from, int64_t to) const {
  auto series = Series();
  // The count at a moment, between the two entries around it.
  auto at = [&](int64_t t) {
    const Counts* before = nullptr;
    for (const auto& c : series) {
      double bytes = static_cast<double>(down ? c.down.payload : c.up.payload);
      if (c.at >= t) {
        if (before == nullptr) return bytes;
        double b = static_cast<double>(down ? before->down.payload : before->up.payload);
        return b + (bytes - b) * static_cast<double>(t - before->at) / static_cast<double>(c.at - before->at);
      }
      before = &c;
    }
    return before == nullptr ? 0.0 : static_cast<double>(down ? before->down.payload : before->up.payload);
  };
  return at(to) - at(from);
}

boost::json::value EmulatedLink::Iperf3(const std::vector<std::string>& options, int seconds) const {
  // iperf3's server says nothing when it is ready: wait for its port.
  for (int i = 0; i < 50; i++) {
    auto r = RunProgram("ip", InClient({"bash", "-c", std::string("exec 3<>/dev/tcp/") + kServer + "/5201"}));
    if (r.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto r = RunProgram("ip",
                      InClient(concat({"iperf3", "-c", kServer, "-p", "5201", "-t", std::to_string(seconds), "-J"},
                                      options)),
                      RunOptions{.timeoutSeconds = seconds + 30});
  std::error_code ec;
  auto j = boost::json::parse(r.out, ec);
  if (ec || r.status != 0) {
    ADD_FAILURE() << "iperf3 " << ::testing::PrintToString(options) << ": " << r.err << r.out;
    return nullptr;
  }
  return j;
}

int64_t EpochNanos(const std::string& rfc3339) {
  std::tm tm{};
  const char* rest = strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return 0;
  int64_t ns = 0;
  if (*rest == '.') {
    int digits = 0;
    for (rest++; *rest >= '0' && *rest <= '9'; rest++, digits++) ns = ns * 10 + (*rest - '0');
    for (; digits < 9; digits++) ns *= 10;
  }
  return static_cast<int64_t>(timegm(&tm)) * 1'000'000'000 + ns;
}

}  // namespace testsupport
