/*
 * Moves UDP datagrams between the kernel and its callers in batches, to spend few system calls on
 * each. Open sets the options, binds and allocates the buffers Receive works in, so it comes
 * first. Receive leaves its results in msgs_, whose data points into room_ and is overwritten by
 * the next call. Send cuts a run of equal-sized packets into batches for sendOne (one sendmsg with
 * segmentation offload) or sendEach (sendmmsg); gso_ picks between them and may turn false in the
 * middle of a send.
 */
#include "quic/socket.h"

#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace asio = boost::asio;

namespace quic {

namespace {

// Kernel buffers large enough for a burst at several Gbit/s; the kernel caps
// them at its maximum unless we may override it.
constexpr int kSocketBuffer = 8 << 20;

// The force options need CAP_NET_ADMIN; without it the plain one is tried. Its result is ignored,
// so the socket works with whatever size the kernel grants.
void setBuffer(int fd, int force, int plain) {
  int v = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, force, &v, sizeof v) != 0) setsockopt(fd, SOL_SOCKET, plain, &v, sizeof v);
}

// Any family but AF_INET is read as IPv6, so the address must already be filled in.
bool isUnspecified(const SockAddr& a) {
  if (a.sa()->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a.sa())->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_addr);
}

}  // namespace

SockAddr SockAddr::From(const asio::ip::udp::endpoint& ep) {
  SockAddr a;
  a.len = static_cast<socklen_t>(ep.size());
  std::memcpy(&a.ss, ep.data(), a.len);
  return a;
}

// A length of zero or beyond the endpoint's capacity yields a default endpoint instead of a bad
// copy.
asio::ip::udp::endpoint SockAddr::Endpoint() const {
  asio::ip::udp::endpoint ep;
  if (len > 0 && len <= ep.capacity()) {
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
  }
  return ep;
}

UdpSocket::UdpSocket(const asio::any_io_executor& ex) : sock_(ex) {}

UdpSocket::~UdpSocket() { Close(); }

// Failures to open, share the port or bind are returned, the last two after closing the socket.
// The buffer, MTU and packet-info options are best effort.
base::Error UdpSocket::Open(const asio::ip::udp::endpoint& local, bool gso, bool gro, Share share) {
  boost::system::error_code ec;
  sock_.open(local.protocol(), ec);
  if (ec) return base::FromCode(ec);
  int fd = sock_.native_handle();
  setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  bool v6 = local.protocol() == asio::ip::udp::v6();
  int on = 1;
  // Don't fragment: path MTU discovery learns what the path carries.
  int pmtu = IP_PMTUDISC_DO;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  wildcard_ = local.address().is_unspecified();
  if (wildcard_) {
    if (v6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    } else {
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
  }
  // Set before the bind, a bind to port 0 could land on the port of
  // another such group of ours and join it.
  if (share == Share::Join && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    // errno is saved before the close, which may overwrite it.
    base::Error err = base::FromErrno(errno);
    sock_.close();
    return err;
  }
  sock_.bind(local, ec);
  if (ec) {
    sock_.close();
    return base::FromCode(ec);
  }
  // The first member's own bind had to find a port to itself; only now does it open the port to
  // the members that join.
  if (share == Share::First && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    base::Error err = base::FromErrno(errno);
    sock_.close();
    return err;
  }
  sock_.non_blocking(true, ec);
  // After a bind to port 0 this holds the port the system chose, which Receive copies into each
  // local address it reports.
  local_ = SockAddr::From(sock_.local_endpoint(ec));
  // Reading UDP_SEGMENT only tests whether the kernel knows it, as sendOne passes the size with
  // each message. UDP_GRO has to be switched on for the socket.
  if (gso) {
    int seg = 0;
    socklen_t len = sizeof seg;
    gso_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  }
  if (gro) gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;

  room_ = std::make_unique<uint8_t[]>(kRecvMessages * kRecvRoom);
  hdrs_.assign(kRecvMessages, mmsghdr{});
  iovs_.assign(kRecvMessages, iovec{});
  ctrl_.assign(kRecvMessages, {});
  msgs_.assign(kRecvMessages, Datagram{});
  return {};
}

void UdpSocket::Close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

// How many packets of this size one batch of Send may hold. With offload the byte limit kMaxSend
// counts too; a segment above it would give 0, which the clamp raises to 1 so that Send still
// advances.
std::size_t UdpSocket::MaxBatch(std::size_t segment) const {
  if (segment == 0) return 1;
  // Without offload the batch goes out through one sendmmsg.
  if (!gso_) return kMaxSegments;
  return std::clamp<std::size_t>(kMaxSend / segment, 1, kMaxSegments);
}

// Returns how many entries of msgs_ are filled, from the front. Zero means nothing usable now, not
// an error; errors are for a closed or invalid socket.
base::Result<std::size_t> UdpSocket::Receive() {
  if (!sock_.is_open()) return base::FromErrno(EBADF);
  // The kernel overwrites the name length, control length and flags of each header it uses, so all
  // are reset before every call; a stale short length would truncate the next address or control
  // data.
  for (std::size_t i = 0; i < kRecvMessages; i++) {
    iovs_[i] = {room_.get() + i * kRecvRoom, kRecvRoom};
    msghdr& h = hdrs_[i].msg_hdr;
    h.msg_name = &msgs_[i].from.ss;
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = 1;
    h.msg_control = ctrl_[i].data();
    h.msg_controllen = ctrl_[i].size();
    h.msg_flags = 0;
  }
  int n;
  // At most five calls are made: a fifth failure finds tries at 4 and returns 0, so repeated
  // errors cannot hold the event loop here.
  for (int tries = 0;; tries++) {
    // GRO messages carry dozens of datagrams each: a few of them are a
    // batch, so that the acknowledgements of one batch leave while the
    // sender still has room in its window.
    n = recvmmsg(sock_.native_handle(), hdrs_.data(), gro_ ? kRecvMessagesGRO : kRecvMessages, MSG_DONTWAIT,
                 nullptr);
    if (n >= 0) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    if (errno == EBADF || errno == ENOTSOCK) return base::FromErrno(errno);
    // A pending ICMP error (refused, unreachable) is reported once: the
    // next call reads on.
    if (tries == 4) return std::size_t{0};
  }
  stats_.recvCalls++;
  std::size_t kept = 0;
  // kept never passes i, so a move overwrites only a slot already dealt with. If the second of
  // three messages is truncated, the third (i = 2) moves to slot 1 and the result is 2.
  for (int i = 0; i < n; i++) {
    msghdr& h = hdrs_[i].msg_hdr;
    Datagram& d = msgs_[kept];
    if ((h.msg_flags & MSG_TRUNC) != 0 || hdrs_[i].msg_len == 0) {
      stats_.dropped++;
      continue;
    }
    if (static_cast<std::size_t>(i) != kept) {
      // Keep the messages packed: move this one's sender and bytes down.
      d.from = msgs_[i].from;
      std::memmove(room_.get() + kept * kRecvRoom, room_.get() + i * kRecvRoom, hdrs_[i].msg_len);
    }
    // The kernel wrote the address length into the header, not into from, so it is set here
    // whether or not the message moved.
    d.from.len = h.msg_namelen;
    d.data = {room_.get() + kept * kRecvRoom, hdrs_[i].msg_len};
    d.segment = 0;
    d.hasLocal = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int seg;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        if (seg > 0) d.segment = static_cast<std::size_t>(seg);
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Packet info carries no port, so the port comes from the bound address.
        a.sin_addr = pi.ipi_addr;
        a.sin_port = reinterpret_cast<const sockaddr_in*>(local_.sa())->sin_port;
        std::memcpy(&d.local.ss, &a, sizeof a);
        d.local.len = sizeof a;
        d.hasLocal = true;
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = pi.ipi6_addr;
        a.sin6_port = reinterpret_cast<const sockaddr_in6*>(local_.sa())->sin6_port;
        std::memcpy(&d.local.ss, &a, sizeof a);
        d.local.len = sizeof a;
        d.hasLocal = true;
      }
    }
    // A segment that covers the whole message means a single datagram, marked by 0. Otherwise the
    // count rounds up: 3000 bytes in segments of 1200 are 3 datagrams, the last of 600.
    if (d.segment >= d.data.size()) d.segment = 0;
    stats_.bytesReceived += d.data.size();
    stats_.datagramsReceived += d.segment ? (d.data.size() + d.segment - 1) / d.segment : 1;
    kept++;
  }
  return kept;
}

namespace {

// The control message that names our source address, for sockets bound to
// any address.
std::size_t addPktinfo(msghdr& msg, cmsghdr* cm, const SockAddr& from) {
  // cmsg_len is the length without trailing padding, while the returned CMSG_SPACE includes it, as
  // msg_controllen must.
  if (from.sa()->sa_family == AF_INET) {
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    // On sending, ipi_spec_dst names the source address; the interface index stays 0, which leaves
    // the interface to routing.
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(from.sa())->sin_addr;
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    return CMSG_SPACE(sizeof(in_pktinfo));
  }
  cm->cmsg_level = IPPROTO_IPV6;
  cm->cmsg_type = IPV6_PKTINFO;
  cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
  in6_pktinfo pi{};
  pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(from.sa())->sin6_addr;
  std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
  (void)msg;
  return CMSG_SPACE(sizeof(in6_pktinfo));
}

}  // namespace

// Returns the bytes dealt with, whether sent or dropped. Less than n means the socket would block,
// and the rest starts at a packet boundary, so the caller can resume there.
std::size_t UdpSocket::Send(const SockAddr& to, const SockAddr* from, const uint8_t* data, std::size_t n,
                            std::size_t segment) {
  if (!sock_.is_open()) return n;  // nowhere to go: as if lost
  // The source address matters only on a socket bound to any address, and
  // only when we know it.
  if (!wildcard_ || (from != nullptr && isUnspecified(*from))) from = nullptr;
  std::size_t sent = 0;
  while (sent < n) {
    // Batches are whole multiples of segment: with 10 packets of 1200 bytes allowed, 30000 bytes
    // go as 12000, 12000 and 6000.
    std::size_t batch = std::min(n - sent, MaxBatch(segment) * segment);
    bool blocked = false;
    std::size_t k = gso_ ? sendOne(to, from, data + sent, batch, segment, &blocked)
                         : sendEach(to, from, data + sent, batch, segment);
    sent += k;
    // sendOne reports a full socket through blocked, sendEach only by a short count.
    if (blocked || k < batch) break;
  }
  return sent;
}

std::size_t UdpSocket::sendOne(const SockAddr& to, const SockAddr* from, const uint8_t* data, std::size_t n,
                               std::size_t segment, bool* blocked) {
  iovec iov{const_cast<uint8_t*>(data), n};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.sa());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  std::size_t ctrlLen = 0;
  msg.msg_control = ctrl;
  // The full size is set first because CMSG_FIRSTHDR and CMSG_NXTHDR check it for room; it is cut
  // to the bytes really used before sending.
  msg.msg_controllen = sizeof ctrl;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  // A lone packet needs no segmentation, so packet info then takes the first header.
  if (n > segment) {
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    ctrlLen += CMSG_SPACE(sizeof(uint16_t));
    cm = CMSG_NXTHDR(&msg, cm);
  }
  if (from != nullptr) ctrlLen += addPktinfo(msg, cm, *from);
  msg.msg_controllen = ctrlLen;
  if (ctrlLen == 0) msg.msg_control = nullptr;
  for (;;) {
    ssize_t rv = sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
    if (rv >= 0) {
      stats_.sendCalls++;
      stats_.packetsSent += (n + segment - 1) / segment;
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *blocked = true;
      return 0;
    }
    if ((errno == EIO || errno == EINVAL) && n > segment) {
      // The device or the kernel refuses segmentation offload: one
      // datagram at a time from now on.
      gso_ = false;
      return sendEach(to, from, data, n, segment);
    }
    // Other errors, such as EMSGSIZE for a packet above the path MTU, drop the whole batch.
    // Returning n lets Send go on, and to QUIC it is ordinary packet loss.
    stats_.dropped += (n + segment - 1) / segment;
    return n;
  }
}

std::size_t UdpSocket::sendEach(const SockAddr& to, const SockAddr* from, const uint8_t* data, std::size_t n,
                                std::size_t segment) {
  mmsghdr hdrs[kMaxSegments];
  iovec iovs[kMaxSegments];
  alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  std::size_t ctrlLen = 0;
  // All datagrams leave from the same address, so one control block is built and every header
  // points to it.
  if (from != nullptr) {
    msghdr tmp{};
    tmp.msg_control = ctrl;
    tmp.msg_controllen = sizeof ctrl;
    ctrlLen = addPktinfo(tmp, CMSG_FIRSTHDR(&tmp), *from);
  }
  std::size_t sent = 0;
  while (sent < n) {
    unsigned count = 0;
    for (std::size_t off = sent; off < n && count < kMaxSegments; off += segment, count++) {
      iovs[count] = {const_cast<uint8_t*>(data + off), std::min(segment, n - off)};
      msghdr& h = hdrs[count].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(to.sa());
      h.msg_namelen = to.len;
      h.msg_iov = &iovs[count];
      h.msg_iovlen = 1;
      if (ctrlLen > 0) {
        h.msg_control = ctrl;
        h.msg_controllen = ctrlLen;
      }
    }
    int rv = sendmmsg(sock_.native_handle(), hdrs, count, MSG_DONTWAIT);
    if (rv < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
      // The first datagram was refused: drop it and go on with the rest.
      stats_.dropped++;
      // The last packet may be shorter than segment, hence the min.
      sent = std::min(n, sent + segment);
      continue;
    }
    stats_.sendCalls++;
    stats_.packetsSent += static_cast<uint64_t>(rv);
    // sendmmsg may take fewer than count; adding the lengths it took makes the next round start at
    // the first unsent datagram.
    for (int i = 0; i < rv; i++) sent += iovs[i].iov_len;
  }
  return sent;
}

}  // namespace quic
