// Name lookups: the system resolver, or c-ares pointed at the one server of
// SetDNSServer.
#include <ares.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "network/network.h"

namespace network {

const base::Error ErrNoSuchHost = base::NewError("no such host");

namespace {

// Guards dnsServer. A lookup takes its copy through DNSServer() and then runs without the lock, so
// a change of server affects later lookups and not one under way.
std::mutex dnsMu;
AddrPort dnsServer;  // unset: the system resolver

// Scope 0 means no zone. An index that no longer has an interface name is kept as its decimal
// number, so the address does not lose its scope.
std::string zoneOf(uint32_t scope) {
  if (scope == 0) return {};
  char name[IF_NAMESIZE];
  if (if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

}  // namespace

// The address bytes are already in network order, the order IPAddr stores, so they are copied as
// they are. A family other than IPv4 or IPv6 gives an unset address, which the lookup loops leave
// out.
IPAddr IPAddrFromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IPAddr::From4(b);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IPAddr::From16(b, zoneOf(in6->sin6_scope_id));
  }
  return {};
}

AddrPort AddrPortFromSockaddr(const sockaddr* sa) {
  AddrPort ap;
  ap.addr = IPAddrFromSockaddr(sa);
  if (sa->sa_family == AF_INET) ap.port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) ap.port = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return ap;
}

namespace {

base::Result<std::vector<IPAddr>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return base::Wrapf(ErrNoSuchHost, "lookup %s: %w", host.c_str());
    }
    // For EAI_SYSTEM the reason is in errno, which has to be read before another call changes it.
    if (rc == EAI_SYSTEM) return base::Wrapf(base::FromErrno(errno), "lookup %s: %w", host.c_str());
    return base::Errorf("lookup %s: %s", host.c_str(), gai_strerror(rc));
  }
  std::vector<IPAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IPAddr a = IPAddrFromSockaddr(ai->ai_addr);
    if (a.IsValid()) out.push_back(std::move(a));
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Wrapf(ErrNoSuchHost, "lookup %s: %w", host.c_str());
  return out;
}

struct AresChannel {
  ares_channel ch = nullptr;
  ~AresChannel() {
    if (ch != nullptr) ares_destroy(ch);
  }
};

struct AresLookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddr> addrs;
};

// Takes ownership of res and frees it after copying the addresses out. It can run inside
// ares_getaddrinfo itself, for instance when the hosts file has the name; done is then set before
// runChannel starts and its loop is skipped.
void onAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* st = static_cast<AresLookup*>(arg);
  st->done = true;
  st->status = status;
  if (res == nullptr) return;
  for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
    IPAddr a = IPAddrFromSockaddr(n->ai_addr);
    if (a.IsValid()) st->addrs.push_back(std::move(a));
  }
  ares_freeaddrinfo(res);
}

// Drives the channel's sockets until the lookup ends or the deadline passes.
void runChannel(ares_channel ch, AresLookup& st, std::chrono::steady_clock::time_point deadline) {
  while (!st.done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ares_cancel(ch);  // runs the callback with ARES_ECANCELLED
      st.done = true;
      // Set after ares_cancel, because the callback has just stored ARES_ECANCELLED and the caller
      // should report a timeout.
      st.status = ARES_ETIMEOUT;
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      // Slots without interest are left out, so positions in pfds differ from those in socks; the
      // loop after poll takes the descriptor from pfds for that reason.
      if (events != 0) pfds[n++] = pollfd{socks[i], events, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    timeval max{static_cast<time_t>(left.count() / 1000),
                static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval tv{};
    // Gives the earlier of c-ares's next retry and the time left. With 9.5 s left and a retry due
    // in 2 s, poll waits 2000 ms.
    timeval* next = ares_timeout(ch, &max, &tv);
    // Rounded up so that poll does not return before the timer is due: 1500 microseconds become 2
    // ms.
    int ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    int r = ::poll(pfds, static_cast<nfds_t>(n), ms);
    // An interrupted poll is no failure; it goes on to the timer step below and round the loop
    // again.
    if (r < 0 && errno != EINTR) {
      ares_cancel(ch);
      st.done = true;
      st.status = ARES_ECANCELLED;
      return;
    }
    if (r <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
      continue;
    }
    for (int i = 0; i < n; ++i) {
      short re = pfds[i].revents;
      if (re == 0) continue;
      // Errors and hang-ups are passed as readable, so that c-ares reads the socket and finds the
      // failure itself.
      ares_process_fd(ch, (re & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD,
                      (re & POLLOUT) ? pfds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

base::Result<std::vector<IPAddr>> aresLookup(const std::string& host, const AddrPort& server) {
  static std::once_flag libInit;
  static int libStatus = ARES_SUCCESS;
  // The library is set up once per process, and the status is kept so that a failed set-up is
  // reported by every later lookup too.
  std::call_once(libInit, [] { libStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  const std::string where = server.String();
  auto fail = [&](const char* why) {
    return base::Errorf("lookup %s on %s: %s", host.c_str(), where.c_str(), why);
  };
  if (libStatus != ARES_SUCCESS) return fail(ares_strerror(libStatus));

  // Everything the channel would otherwise read from resolv.conf is given
  // here: no search domains, no sort list, no options from the file.
  ares_options opts{};
  // c-ares heeds a field of opts only when its bit is in the mask, so the empty lists below need
  // their bits as well to count as given.
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
             ARES_OPT_SERVERS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST |
             ARES_OPT_NOROTATE | ARES_OPT_RESOLVCONF;
  // IGNTC: a truncated answer is used as it is instead of retrying over TCP,
  // so every exchange stays on UDP.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_IGNTC | ARES_FLAG_NOALIASES;
  // In milliseconds, because ARES_OPT_TIMEOUTMS is in the mask.
  opts.timeout = 2000;
  opts.tries = 2;
  opts.ndots = 1;
  // The servers field has room for IPv4 addresses only and no ports, so the list stays empty here
  // and the server is set through ares_set_servers_ports once the channel exists.
  opts.servers = nullptr;
  opts.nservers = 0;
  opts.domains = nullptr;
  opts.ndomains = 0;
  char lookups[] = "fb";  // /etc/hosts, then the server
  opts.lookups = lookups;
  opts.sortlist = nullptr;
  opts.nsort = 0;
  char noFile[] = "/dev/null";
  opts.resolvconf_path = noFile;

  AresChannel channel;
  if (int rc = ares_init_options(&channel.ch, &opts, mask); rc != ARES_SUCCESS) {
    return fail(ares_strerror(rc));
  }
  ares_addr_port_node node{};
  node.next = nullptr;
  if (server.addr.Is4()) {
    node.family = AF_INET;
    auto b = server.addr.As4();
    std::memcpy(&node.addr.addr4, b.data(), 4);
  } else {
    node.family = AF_INET6;
    std::memcpy(&node.addr.addr6, server.addr.bytes.data(), 16);
  }
  node.udp_port = server.port;
  node.tcp_port = server.port;
  if (int rc = ares_set_servers_ports(channel.ch, &node); rc != ARES_SUCCESS) {
    return fail(ares_strerror(rc));
  }

  // The callback keeps a pointer to st, which is destroyed before channel. That holds because
  // runChannel returns only after the callback has run, through an answer or through ares_cancel.
  AresLookup st;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, onAddrinfo, &st);
  runChannel(channel.ch, st, std::chrono::steady_clock::now() + std::chrono::seconds(10));

  switch (st.status) {
    case ARES_SUCCESS:
      // A successful answer without usable addresses ends as ErrNoSuchHost, as in systemLookup.
      if (st.addrs.empty()) break;
      return st.addrs;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      break;
    case ARES_ETIMEOUT:
      return fail("i/o timeout");
    case ARES_ECONNREFUSED:
      return fail("connection refused");
    default:
      return fail(ares_strerror(st.status));
  }
  return base::Wrapf(ErrNoSuchHost, "lookup %s on %s: %w", host.c_str(), where.c_str());
}

}  // namespace

base::Error SetDNSServer(std::string_view text) {
  AddrPort server;
  if (auto ap = ParseAddrPort(text)) {
    server = *ap;
  } else {
    auto ip = ParseAddr(text);
    if (!ip) return ip.error();
    server = AddrPort{*ip, 53};
  }
  std::lock_guard lock(dnsMu);
  dnsServer = server;
  return {};
}

void ResetDNSServer() {
  std::lock_guard lock(dnsMu);
  dnsServer = AddrPort{};
}

AddrPort DNSServer() {
  std::lock_guard lock(dnsMu);
  return dnsServer;
}

base::Result<std::vector<IPAddr>> LookupHost(std::string_view host) {
  // A literal address is its own answer and reaches neither resolver, whatever server is set.
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
  std::string name(host);
  if (name.empty()) return base::Wrapf(ErrNoSuchHost, "lookup : %w");
  AddrPort server = DNSServer();
  if (server.IsValid()) return aresLookup(name, server);
  return systemLookup(name);
}

}  // namespace network
