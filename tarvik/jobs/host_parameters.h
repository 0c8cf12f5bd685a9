// The settings of every server-like job (HTTP server, layer-4 server, API
// and UI hosts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "tls/tls.h"

namespace tarvik {

struct HostParameters : crypto::TLSSettings {
  std::string Protocol = "HTTP";  // "HTTP", "TCP", "UDP", "QUIC" or "QUIC2"
  std::string Host = "localhost";  // host, IP or interface; empty: all addresses
  int Port = 0;                    // 0: chosen by the system
  int IPVersion = 0;               // 0 any, 4 or 6
  int64_t MaxBodySize = 40000000000;
  base::Duration MaxDuration = std::chrono::seconds(10);  // longest response
  base::Duration IdleTimeout = std::chrono::seconds(10);  // idle keep-alive connection
  bool H2C = false;
  std::string Congestion;      // the congestion controller of its TCP connections; empty: the machine's
  std::string QUICCongestion;  // that of its QUIC connections; empty: the engine's
  uint16_t MTU = 0;
  bool HTTP11 = false;
  bool HTTP2 = false;
  bool HTTP3 = false;
  base::Duration RunDuration{};  // lifetime; 0 unlimited
  int MaxRequests = 0;           // requests before shutdown; <= 0 unlimited
  std::string Directory;         // served under /dir/ when not empty
  bool API = false;
  bool APIOnly = false;
  bool Metrics = false;  // serve /metrics (Prometheus text format)
  // Host names the API and the web interface answer to besides loopback
  // names, IP addresses and Host (see http::SiteGuard).
  std::vector<std::string> AllowedHosts;
};

}  // namespace tarvik
