#include "network/transport_stats.h"

#include <vector>

#include <algorithm>

#include <fstream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
    return base::Wrapf(base::FromErrno(errno), "congestion controller %s: %w", name.c_str());
  }
  return {};
}

namespace {

// The names of a controller list in /proc/sys/net/ipv4.
std::vector<std::string> controllerList(const char* list) {
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + list);
  std::vector<std::string> names;
  for (std::string n; in >> n;) names.push_back(n);
  return names;
}

// The same, comma separated.
std::string controllers(const char* list) {
  std::string names;
  for (const auto& n : controllerList(list)) names += (names.empty() ? "" : ", ") + n;
  return names.empty() ? "none" : names;
}

}  // namespace

bool TCPOffers(const std::string& name) {
  auto offered = controllerList("tcp_available_congestion_control");
  return std::find(offered.begin(), offered.end(), name) != offered.end();
}

base::Error CheckTCPCongestion(const std::string& name) {
  if (name.empty()) {
    return base::Errorf("no TCP congestion controller named (this machine offers %s)",
                        controllers("tcp_available_congestion_control").c_str());
  }
  // Only a name the kernel has loaded is tried: with CAP_NET_ADMIN the
  // kernel would load a module for any other ("tcp_<name>"), and the name
  // may come from a remote caller.
  if (!TCPOffers(name)) {
    return base::Errorf("unknown TCP congestion controller \"%s\" (this machine offers %s)", name.c_str(),
                        controllers("tcp_available_congestion_control").c_str());
  }
  // The kernel decides, as it will for every connection: a socket of our
  // own is asked to take the name.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Wrapf(base::FromErrno(errno), "checking the congestion controller: socket: %w");
  int rc = ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size()));
  int err = errno;
  ::close(fd);
  if (rc == 0) return {};
  if (err == EPERM) {
    return base::Errorf(
        "TCP congestion controller \"%s\" is not allowed here (without CAP_NET_ADMIN this machine allows %s: "
        "net.ipv4.tcp_allowed_congestion_control)",
        name.c_str(), controllers("tcp_allowed_congestion_control").c_str());
  }
  return base::Wrapf(base::FromErrno(err), "TCP congestion controller \"%s\": %w", name.c_str());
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
