#include "network/tcp_state.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace network {

namespace {

// glibc's struct tcp_info stops before the kernel's byte counters; this is
// where the kernel's layout (linux/tcp.h, a stable interface) keeps
// tcpi_bytes_acked.
constexpr socklen_t kBytesAckedOffset = 120;

}  // namespace

std::optional<TCPSendState> ReadTCPSendState(int fd) {
  if (fd < 0) return std::nullopt;
  alignas(8) unsigned char info[256] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < kBytesAckedOffset + 8) {
    return std::nullopt;
  }
  uint64_t bytesAcked;
  std::memcpy(&bytesAcked, info + kBytesAckedOffset, sizeof bytesAcked);
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) queued = 0;
  // The first byte acknowledged is the SYN's: bytes_acked starts at 1.
  uint64_t acked = bytesAcked > 0 ? bytesAcked - 1 : 0;
  return TCPSendState{acked, static_cast<uint64_t>(std::max(queued, 0))};
}

bool PeerClosed(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  // Not a TCP socket, or the kernel does not tell: nothing is known.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  switch (info.tcpi_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
      return false;
    default:  // CLOSE_WAIT (the peer's FIN), CLOSE, LAST_ACK, CLOSING, TIME_WAIT...
      return true;
  }
}

int64_t AcknowledgedPayload(uint64_t start, const TCPSendState& now, double payloadPerWire) {
  uint64_t ackedWire = now.acked > start ? now.acked - start : 0;
  return static_cast<int64_t>(static_cast<double>(ackedWire) * payloadPerWire);
}

bool LimitUnsent(int fd) {
  // The variable is for measuring the limit's effect (0: no limit).
  static const int v = [] {
    const char* e = std::getenv("TARVIK_NOTSENT_LOWAT");
    return e != nullptr && *e != '\0' ? std::atoi(e) : kNotSentLowat;
  }();
  if (v <= 0) return true;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) == 0;
}

}  // namespace network
