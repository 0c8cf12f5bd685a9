/*
 * Supplies the live charts and their readings. Each viewer builds its chart option once, in its
 * constructor, and then answers every Serve with new values and the time of day. The network
 * viewer derives rates from the difference between two counter readings, so it keeps state under a
 * mutex; the CPU viewer takes a new reading per call and keeps none. Values travel without names,
 * so their order has to match the order of the series in the option.
 */
#include "web/view/viewers.h"

#include <net/if.h>

#include <cmath>
#include <ctime>
#include <fstream>

#include "base/json.h"
#include "http/server/router.h"
#include "metrics/cpu.h"

namespace webview {

namespace {

std::string timeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the local tm, so handlers running at once share no buffer. The text takes 9
  // of the 16 bytes, its terminator included.
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// The option every live chart starts from; series are added by the caller
// before EndArray/EndObject.
void beginLineChart(base::JSONWriter& j, std::string_view title, std::string_view subtitle, std::string_view yName) {
  j.BeginObject();
  j.Key("title").BeginObject().Key("text").String(title);
  // An empty subtitle leaves the key out altogether, as for the CPU chart.
  if (!subtitle.empty()) j.Key("subtext").String(subtitle);
  j.EndObject();
  j.Key("tooltip").BeginObject().Key("trigger").String("axis").EndObject();
  j.Key("grid").BeginObject().Key("top").Int(96).Key("right").Int(64).Key("containLabel").Bool(true).EndObject();
  j.Key("xAxis").BeginObject().Key("type").String("category").Key("name").String("Time");
  j.Key("boundaryGap").Bool(false).Key("data").BeginArray().EndArray().EndObject();
  j.Key("yAxis").BeginObject().Key("type").String("value").Key("name").String(yName).EndObject();
}

// Charts one direction of traffic, one line per interface. Index i means the same interface in
// ifaces_, the option's series, last_ and values_, so ifaces_ must keep its size and order after
// construction.
class NetInterfacesViewer : public Viewer {
 public:
  NetInterfacesViewer(base::Duration tick, std::vector<network::Interface> ifaces, std::string direction,
                      const std::string& path)
      : tick_(tick), ifaces_(std::move(ifaces)), direction_(std::move(direction)) {
    chart_.id = "chart-net-" + direction_;
    chart_.kind = "net";
    // Any direction other than "tx" is labelled a download. The same string also picks the counter
    // file in GetNetStats.
    std::string label = direction_ == "tx" ? "upload" : "download";
    base::JSONWriter j;
    beginLineChart(j, Name(), label, label);
    j.Key("legend").BeginObject().Key("show").Bool(true).Key("type").String("scroll").Key("top").Int(50).EndObject();
    j.Key("toolbox").BeginObject().Key("feature").BeginObject();
    j.Key("saveAsImage").BeginObject().EndObject().Key("dataZoom").BeginObject().EndObject();
    j.Key("dataView").BeginObject().EndObject().EndObject().EndObject();
    j.Key("series").BeginArray();
    for (const auto& i : ifaces_) {
      j.BeginObject().Key("name").String(i.Name).Key("type").String("line").Key("data").BeginArray().EndArray();
      j.Key("markPoint").BeginObject().Key("data").BeginArray();
      j.BeginObject().Key("type").String("max").Key("name").String("Max").EndObject();
      j.EndArray().EndObject().EndObject();
    }
    j.EndArray().EndObject();
    chart_.option = j.take();
    (void)path;
    // The first reading is taken here so that the first poll measures from construction, not from
    // the counter's start. The zeros answer a poll that comes within the same millisecond.
    last_ = GetNetStats(ifaces_, direction_);
    lastRead_ = std::chrono::steady_clock::now();
    values_.assign(ifaces_.size(), 0);
  }

  // The direction keeps the two network viewers' routes apart, since the name becomes part of the
  // path.
  std::string Name() const override { return "Network Interfaces" + direction_; }

  Metrics Serve() override {
    // Counters, rates and read time must change together, or a concurrent poll could pair old
    // counters with a new time. All pollers share this state, so a rate covers the time since the
    // last measured poll by anyone.
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastRead_).count();
    // Two polls within a millisecond have no rate of their own: they get
    // the previous one, and the next poll measures from the earlier read.
    if (ms > 0) {
      auto counters = GetNetStats(ifaces_, direction_);
      for (size_t i = 0; i < counters.size(); ++i) {
        // Bytes per interval become bits per second: 1250000 more bytes in 500 ms give 1250000 * 8
        // * 1000 / 500 = 20000000.
        values_[i] = (counters[i] - last_[i]) * 8 * 1000 / static_cast<double>(ms);
      }
      last_ = std::move(counters);
      lastRead_ = now;
    }
    // The values are copied while the lock is still held.
    return {values_, timeOfDay()};
  }

  void SetStatsMgr(std::shared_ptr<StatsMgr> mgr) override { mgr_ = std::move(mgr); }
  const Chart& View() const override { return chart_; }

 private:
  base::Duration tick_;
  std::vector<network::Interface> ifaces_;
  std::string direction_;
  Chart chart_;
  std::shared_ptr<StatsMgr> mgr_;
  std::mutex mu_;
  std::vector<double> last_;
  std::vector<double> values_;
  // Taken from the steady clock, so setting the system time does not distort the interval.
  std::chrono::steady_clock::time_point lastRead_;
};

class CPUViewer : public Viewer {
 public:
  CPUViewer(base::Duration tick) : tick_(tick) {
    // This reading only tells how many series to create, one per value returned; if it fails, the
    // chart gets a single series.
    auto reading = metrics::GetCPULoad({}, true);
    size_t cores = reading ? reading->size() : 1;
    chart_.id = "chart-cpu";
    chart_.kind = "cpu";
    base::JSONWriter j;
    beginLineChart(j, "CPU", "", "CPU Load");
    j.Key("legend").BeginObject().Key("show").Bool(false).EndObject();
    j.Key("series").BeginArray();
    for (size_t i = 0; i < cores; ++i) {
      j.BeginObject().Key("name").String("Core " + std::to_string(i)).Key("type").String("line");
      j.Key("showSymbol").Bool(false).Key("data").BeginArray().EndArray().EndObject();
    }
    j.EndArray().EndObject();
    chart_.option = j.take();
  }

  std::string Name() const override { return "CPU"; }

  Metrics Serve() override {
    Metrics m;
    // A failed reading gives an empty list with the time still set, so the route answers with
    // valid JSON all the same.
    if (auto load = metrics::GetCPULoad({}, true)) {
      // Whole numbers go to the page: 37.6 becomes 38.
      for (double p : *load) m.values.push_back(std::round(p));
    }
    m.time = timeOfDay();
    return m;
  }

  void SetStatsMgr(std::shared_ptr<StatsMgr> mgr) override { mgr_ = std::move(mgr); }
  const Chart& View() const override { return chart_; }

 private:
  base::Duration tick_;
  Chart chart_;
  std::shared_ptr<StatsMgr> mgr_;
};

}  // namespace

std::string Metrics::JSON() const {
  base::JSONWriter j;
  j.BeginObject().Key("values").BeginArray();
  for (double v : values) j.Float(v);
  j.EndArray().Key("time").String(time).EndObject();
  return j.take();
}

// Returns exactly one value per interface, in the order given, which Serve relies on when it
// subtracts by index. For "eth0" and "tx" the file is /sys/class/net/eth0/statistics/tx_bytes. A
// double holds byte counts exactly up to 2^53.
std::vector<double> GetNetStats(const std::vector<network::Interface>& ifaces, const std::string& direction) {
  std::vector<double> out;
  out.reserve(ifaces.size());
  for (const auto& i : ifaces) {
    std::ifstream f("/sys/class/net/" + i.Name + "/statistics/" + direction + "_bytes");
    int64_t v = -1;
    // A failed extraction can overwrite v with 0, so the mark for an unreadable counter is set
    // again.
    if (!(f && f >> v)) v = -1;
    out.push_back(static_cast<double>(v));
  }
  return out;
}

std::shared_ptr<Viewer> NewNetInterfacesViewer(base::Duration tick, const std::vector<network::Interface>& ifaces,
                                               const std::string& direction, const std::string& path) {
  std::vector<network::Interface> up;
  for (const auto& i : ifaces) {
    // The flags come from the list passed in, so an interface that was down then stays off this
    // chart for the viewer's whole life. With none up, the chart has no series.
    if (i.Flags & IFF_UP) up.push_back(i);
  }
  return std::make_shared<NetInterfacesViewer>(tick, std::move(up), direction, path);
}

std::shared_ptr<Viewer> NewCPUViewer(base::Duration tick, const std::string&) {
  return std::make_shared<CPUViewer>(tick);
}

}  // namespace webview
