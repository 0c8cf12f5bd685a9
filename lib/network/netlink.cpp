/*
 * Asks the kernel over rtnetlink about links, addresses and routes. A public function fills in a
 * Request and passes it to talk, which opens a socket for that one exchange and returns the
 * answering messages as raw bytes. The function then picks out the message type it wants and walks
 * the attributes behind the fixed header, so talk knows nothing of their content. Kernel and
 * socket failures come back as errno errors. The calls share nothing but an atomic counter of
 * sequence numbers.
 */
#include "network/netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace network::netlink {

namespace {

// A request under construction: the netlink header, the family header, then
// attributes.
class Request {
 public:
  // The resize zero-fills, so header fields not set here and the padding go out as zero. For a
  // 12-byte rtmsg the buffer is 16 + 12 = 28 bytes.
  Request(uint16_t type, uint16_t flags, const void* body, size_t len) {
    buf_.resize(NLMSG_SPACE(len));
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    std::memcpy(NLMSG_DATA(h), body, len);
  }

  // Attributes must start on a 4-byte boundary, and rta_len counts header and data without the
  // padding after them. A 4-byte address gives rta_len 8 and grows a 28-byte request to 36. The
  // rtattr pointer is taken after the resize, which may move the buffer.
  void AddAttr(uint16_t type, const void* data, size_t len) {
    size_t at = NLMSG_ALIGN(buf_.size());
    buf_.resize(at + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
  }

  // Must come after the last AddAttr, because the total length is known only then. The result
  // refers to the request's own buffer, so the request has to outlive its use.
  std::vector<uint8_t>& Finish(uint32_t seq) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_len = static_cast<uint32_t>(buf_.size());
    h->nlmsg_seq = seq;
    return buf_;
  }

 private:
  std::vector<uint8_t> buf_;
};

// Closes the socket on each return path of talk.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Sends the request and collects the messages of the answer: every part of
// a dump until NLMSG_DONE, or the single answer of a plain query.
base::Result<std::vector<std::vector<uint8_t>>> talk(Request& req, bool dump) {
  Fd s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (s.fd < 0) return base::Wrapf(base::FromErrno(errno), "netlink socket: %w");
  // The kernel answers at once; the timeout only guards against a lost answer.
  timeval tv{5, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  static std::atomic<uint32_t> seqs{1};
  // Concurrent callers draw different numbers, and the receive loop accepts an answer by this
  // number.
  uint32_t seq = seqs++;
  auto& out = req.Finish(seq);
  if (::sendto(s.fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return base::Wrapf(base::FromErrno(errno), "netlink send: %w");
  }
  std::vector<std::vector<uint8_t>> answers;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    // A signal restarts the wait; an expired timeout ends up here as an ordinary receive error.
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrapf(base::FromErrno(errno), "netlink receive: %w");
    }
    // One read can hold many messages of a dump. NLMSG_NEXT lowers left by each message's aligned
    // size until NLMSG_OK finds no further whole message.
    int left = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(m, left);
         m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_seq != seq) continue;
      if (m->nlmsg_type == NLMSG_DONE) {
        // Newer kernels put a dump's error code in its DONE message.
        if (m->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
          int err = *static_cast<int*>(NLMSG_DATA(m));
          if (err < 0) return base::FromErrno(-err);
        }
        return answers;
      }
      if (m->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(m));
        // The kernel sends errno negated: -19 becomes 19, ENODEV. Zero is a plain acknowledgement,
        // which ends a single query with no messages, while a dump reads on until its DONE.
        if (e->error != 0) return base::FromErrno(-e->error);
        if (!dump) return answers;
        continue;
      }
      auto* p = reinterpret_cast<uint8_t*>(m);
      // Copied out because the next recv overwrites buf.
      answers.emplace_back(p, p + m->nlmsg_len);
      // A plain query gets no DONE message, so reading on would run into the timeout.
      if (!dump) return answers;
    }
  }
}

// Expects an RTM_NEWLINK message. The name stays empty when the message has no IFLA_IFNAME.
Interface parseLink(const std::vector<uint8_t>& msg) {
  auto* h = reinterpret_cast<const nlmsghdr*>(msg.data());
  auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  Interface iface;
  iface.Index = ifi->ifi_index;
  iface.Flags = ifi->ifi_flags;
  int len = static_cast<int>(IFLA_PAYLOAD(h));
  for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_IFNAME) {
      const char* name = static_cast<const char*>(RTA_DATA(a));
      // The payload includes the closing NUL: "eth0" arrives as 5 bytes and gives 4 characters.
      // The payload size bounds the search should the NUL be absent.
      iface.Name.assign(name, strnlen(name, RTA_PAYLOAD(a)));
    }
  }
  return iface;
}

// The length alone decides the family; anything but 4 or 16 bytes gives an unset address.
IPAddr fromBytes(const void* data, size_t len) {
  auto* p = static_cast<const uint8_t*>(data);
  if (len == 4) return IPAddr::From4({p[0], p[1], p[2], p[3]});
  if (len == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return IPAddr::From16(b);
  }
  return {};
}

}  // namespace

base::Result<std::vector<Interface>> Links() {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  Request req(RTM_GETLINK, NLM_F_DUMP, &ifi, sizeof ifi);
  auto answers = talk(req, true);
  if (!answers) return answers.error();
  std::vector<Interface> out;
  for (const auto& m : *answers) {
    if (reinterpret_cast<const nlmsghdr*>(m.data())->nlmsg_type == RTM_NEWLINK) {
      out.push_back(parseLink(m));
    }
  }
  return out;
}

// Without NLM_F_DUMP the kernel answers for the index in the header, so talk is told to stop at
// one message.
base::Result<Interface> LinkByIndex(int index) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  Request req(RTM_GETLINK, 0, &ifi, sizeof ifi);
  auto answers = talk(req, false);
  if (!answers) return answers.error();
  for (const auto& m : *answers) {
    if (reinterpret_cast<const nlmsghdr*>(m.data())->nlmsg_type == RTM_NEWLINK) {
      return parseLink(m);
    }
  }
  // Reached when the exchange succeeded but brought no link, as with a bare acknowledgement.
  return base::FromErrno(ENODEV);
}

base::Result<std::vector<IPAddr>> Addresses(int index) {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_UNSPEC;
  Request req(RTM_GETADDR, NLM_F_DUMP, &ifa, sizeof ifa);
  auto answers = talk(req, true);
  if (!answers) return answers.error();
  std::vector<IPAddr> out;
  for (const auto& m : *answers) {
    auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type != RTM_NEWADDR) continue;
    auto* msg = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    // The request names no interface and the dump covers them all, so the choice is made here.
    if (static_cast<int>(msg->ifa_index) != index) continue;
    if (msg->ifa_family != AF_INET && msg->ifa_family != AF_INET6) continue;
    // IFA_LOCAL, when present, is this end of a point-to-point link and
    // IFA_ADDRESS the peer.
    IPAddr address, local;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(msg); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_ADDRESS) address = fromBytes(RTA_DATA(a), RTA_PAYLOAD(a));
      if (a->rta_type == IFA_LOCAL) local = fromBytes(RTA_DATA(a), RTA_PAYLOAD(a));
    }
    // With both attributes present the local end wins, so a peer's address is not reported as
    // ours. An entry with just IFA_ADDRESS falls through to that one.
    if (local.IsValid()) {
      out.push_back(local);
    } else if (address.IsValid()) {
      out.push_back(address);
    }
  }
  return out;
}

// The full prefix length, 32 or 128, asks about this one host rather than a network.
base::Result<RouteAnswer> RouteTo(const IPAddr& dst) {
  rtmsg rt{};
  bool v4 = dst.Is4();
  rt.rtm_family = v4 ? AF_INET : AF_INET6;
  rt.rtm_dst_len = v4 ? 32 : 128;
  Request req(RTM_GETROUTE, 0, &rt, sizeof rt);
  if (v4) {
    auto b = dst.As4();
    req.AddAttr(RTA_DST, b.data(), b.size());
  } else {
    req.AddAttr(RTA_DST, dst.bytes.data(), 16);
    // A scoped destination (fe80::1%eth0) leaves through its own interface.
    if (!dst.zone.empty()) {
      uint32_t oif = if_nametoindex(dst.zone.c_str());
      // An unknown zone name yields index 0, and the query then goes out without an interface.
      if (oif != 0) req.AddAttr(RTA_OIF, &oif, sizeof oif);
    }
  }
  auto answers = talk(req, false);
  if (!answers) return answers.error();
  // Attributes the answer lacks leave these defaults: index 0 and unset addresses.
  RouteAnswer out;
  for (const auto& m : *answers) {
    auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type != RTM_NEWROUTE) continue;
    auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case RTA_OIF:
          out.oif = static_cast<int>(*static_cast<const uint32_t*>(RTA_DATA(a)));
          break;
        case RTA_GATEWAY:
          out.gateway = fromBytes(RTA_DATA(a), RTA_PAYLOAD(a));
          break;
        case RTA_PREFSRC:
          out.prefsrc = fromBytes(RTA_DATA(a), RTA_PAYLOAD(a));
          break;
      }
    }
    // The first route message decides.
    return out;
  }
  return base::NewError("no route in the answer");
}

}  // namespace network::netlink
