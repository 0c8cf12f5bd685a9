// Live statistics of the machine: interface throughput and processor load,
// computed when a page polls for them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "network/addr.h"

namespace webview {

// The shared state of the viewers of one manager.
struct StatsMgr {
  base::Duration tick{};
  base::ContextPtr ctx;
};

// One poll's answer: a value per series in series order, and the local
// time of day "15:04:05".
struct Metrics {
  std::vector<double> values;
  std::string time;
  std::string JSON() const;  // {"values":[…],"time":"…"}
};

// A line chart of the live page: its element id, the ECharts option (JSON)
// and how the page formats it ("net" or "cpu").
struct Chart {
  std::string id;
  std::string kind;
  std::string option;
};

class Viewer {
 public:
  virtual ~Viewer() = default;
  // Also the last segment of the viewer's data route.
  virtual std::string Name() const = 0;
  virtual Metrics Serve() = 0;
  virtual void SetStatsMgr(std::shared_ptr<StatsMgr> mgr) = 0;
  virtual const Chart& View() const = 0;
};

// The byte counters of the interfaces in one direction ("tx" or "rx") from
// /sys/class/net; -1 for a counter that cannot be read.
std::vector<double> GetNetStats(const std::vector<network::Interface>& ifaces, const std::string& direction);

// Throughput of the interfaces that are up, in bits per second between two
// polls.
std::shared_ptr<Viewer> NewNetInterfacesViewer(base::Duration tick, const std::vector<network::Interface>& ifaces,
                                               const std::string& direction, const std::string& path);
// Busy percent of each logical CPU since the previous reading.
std::shared_ptr<Viewer> NewCPUViewer(base::Duration tick, const std::string& path);

}  // namespace webview
