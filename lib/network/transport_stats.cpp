#include "network/transport_stats.h"

#include <vector>

#include <algorithm>

#include <fstream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace network {

namespace {

// The kernel's struct tcp_info up to the delivery rate (linux/tcp.h, a
// stable interface): glibc's copy, the one this file sees, stops before the
// byte counters, the minimum round trip and the delivery rate.
struct kernelTCPInfo {
  uint8_t state, caState, retransmits, probes, backoff, options, wscale, flags;
  uint32_t rto, ato, sndMss, rcvMss;
  uint32_t unacked, sacked, lost, retrans, fackets;
  uint32_t lastDataSent, lastAckSent, lastDataRecv, lastAckRecv;
  uint32_t pmtu, rcvSsthresh, rtt, rttvar, sndSsthresh, sndCwnd, advmss, reordering;
  uint32_t rcvRtt, rcvSpace;
  uint32_t totalRetrans;
  uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  uint32_t segsOut, segsIn;
  uint32_t notsentBytes, minRtt, dataSegsIn, dataSegsOut;
  uint64_t deliveryRate;
};
static_assert(offsetof(kernelTCPInfo, rtt) == offsetof(struct tcp_info, tcpi_rtt));
static_assert(offsetof(kernelTCPInfo, totalRetrans) == offsetof(struct tcp_info, tcpi_total_retrans));
static_assert(offsetof(kernelTCPInfo, bytesAcked) == 120);
static_assert(offsetof(kernelTCPInfo, deliveryRate) == 160);

// The kernel filled the field in: it wrote len bytes of its structure,
// fewer than ours when it is older.
#define TCP_INFO_HAS(len, field) ((len) >= offsetof(kernelTCPInfo, field) + sizeof(kernelTCPInfo::field))

std::chrono::nanoseconds micros(uint32_t us) { return std::chrono::microseconds(us); }

}  // namespace

std::string TCPCongestion(int fd) {
  // The kernel's names are at most 15 characters (TCP_CA_NAME_MAX).
  char name[16] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return {};
  return std::string(name, strnlen(name, len));
}

base::Error SetTCPCongestion(int fd, const std::string& name) {
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size())) != 0) {
    return base::Wrapf(base::FromErrno(errno), ("congestion controller " + name + ": %w").c_str());
  }
  return {};
}

base::Error CheckTCPCongestion(const std::string& name) {
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::vector<std::string> offered;
  for (std::string n; in >> n;) offered.push_back(n);
  if (!name.empty() && std::find(offered.begin(), offered.end(), name) != offered.end()) return {};
  std::string list;
  for (const auto& n : offered) list += (list.empty() ? "" : ", ") + n;
  return base::Errorf("unknown congestion controller \"%s\" (this machine offers %s)", name.c_str(),
                      list.empty() ? "none" : list.c_str());
}

std::optional<TransportStats> ReadTCPStats(int fd, const std::string& congestion) {
  if (fd < 0) return std::nullopt;
  alignas(8) kernelTCPInfo info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || !TCP_INFO_HAS(len, totalRetrans)) {
    return std::nullopt;
  }
  TransportStats s;
  s.cwnd = uint64_t{info.sndCwnd} * info.sndMss;
  s.retransmits = info.totalRetrans;
  if (TCP_INFO_HAS(len, minRtt)) s.minRTT = micros(info.minRtt);
  bool receiver = TCP_INFO_HAS(len, bytesReceived) && info.bytesReceived > info.bytesAcked;
  if (receiver && info.rcvRtt > 0) {
    s.rtt = micros(info.rcvRtt);
  } else {
    s.rtt = micros(info.rtt);
    s.rttVar = micros(info.rttvar);
  }
  if (!receiver && TCP_INFO_HAS(len, deliveryRate)) s.deliveryRate = info.deliveryRate * 8;
  s.congestion = congestion.empty() ? TCPCongestion(fd) : congestion;
  return s;
}

#undef TCP_INFO_HAS

}  // namespace network
