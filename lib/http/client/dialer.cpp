/*
 * Turns a "host:port" into a connected TCP socket or a checked UDP remote endpoint, in coroutines
 * that report their progress to an optional trace. Both dials first go through dialTargets, which
 * parses the port, resolves the host and filters the addresses by IP version, then try the
 * candidates one after another until one connects. If none does, the error of the first failed
 * attempt is returned. Name lookups block a pool thread, while the sockets live on the caller's
 * executor.
 */
#include "http/client/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/loops.h"
#include "network/network.h"
#include "network/transport_stats.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace http {

namespace {

// Wraps a system error code so that its text fits in the middle of a sentence, while Code() still
// gives the unchanged code for comparisons.
class lowerCodeError final : public base::ErrorImpl {
 public:
  explicit lowerCodeError(std::error_code c) : code_(c) {}
  std::string Message() const override {
    std::string m = code_.message();
    // An upper-case second letter marks an acronym, which stays as it is: "Connection refused"
    // becomes "connection refused", but a text starting with "TLS" is left alone.
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
      m[0] = static_cast<char>(m[0] - 'A' + 'a');
    }
    return m;
  }
  std::error_code Code() const override { return code_; }

 private:
  std::error_code code_;
};

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) { return network::AddrPortFromSockaddr(ep.data()).String(); }

// A zero code gives the empty Error, which tests as false, so success stays success.
base::Error NetError(std::error_code code) {
  if (!code) return base::Error();
  return base::Error(std::make_shared<lowerCodeError>(code));
}

namespace {

// Completes an operation with its error code in a tuple instead of throwing, so a failed connect
// is handled as a value.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class ioTimeoutError final : public base::ErrorImpl {
 public:
  std::string Message() const override { return "i/o timeout"; }
  // Code that tests for an exceeded deadline can recognise this error too. The value is fetched at
  // the call, not while this file's globals are built, so the order of static initialisation does
  // not matter.
  base::Error Unwrap() const override { return base::ErrDeadlineExceeded; }
};

}  // namespace

const base::Error ErrIOTimeout(std::make_shared<ioTimeoutError>());

namespace {

// The threads of name lookups: apart from the blocking pool, so that a DNS
// server that never answers holds up lookups only, never the file system
// calls of the servers. A lookup ends by itself (getaddrinfo's own limits,
// c-ares within ten seconds), so a full pool frees up.
asio::thread_pool& lookupPool() {
  // Four threads: a fifth lookup waits in the queue until one of them ends.
  static auto* pool = new asio::thread_pool(4);  // never destroyed, as the blocking pool
  return *pool;
}

}  // namespace

asio::awaitable<base::Result<std::vector<network::IPAddr>>> LookupHostAsync(base::ContextPtr ctx,
                                                                              std::string host) {
  // An address literal is answered at once and never takes a pool thread.
  if (auto ip = network::IPAddr::Parse(host)) co_return std::vector<network::IPAddr>{*ip};
  auto lookup = [host] { return network::LookupHost(host); };
  co_return co_await base::BlockingUntilDone(std::move(ctx), lookup, lookupPool());
}

namespace {

// The port and the candidate addresses of a dial, in the resolver's order,
// with the lookup events told to the trace.
struct DialTargets {
  uint16_t port = 0;
  std::vector<network::IPAddr> addrs;
};

// ctx is the caller's context and dctx the one that also carries the dial's timeout; DialUDP has
// no timeout and passes the same one twice. The reference parameters must outlive the coroutine,
// so callers await it directly.
asio::awaitable<base::Result<DialTargets>> dialTargets(base::ContextPtr ctx, base::ContextPtr dctx,
                                                       const std::string& net, const std::string& address,
                                                       const std::optional<network::IPAddr>& localAddr,
                                                       const HTTPClientTrace* trace) {
  auto hp = network::SplitHostPort(address);
  if (!hp.ok()) co_return base::Wrapf(hp.error(), "dial %s: %w", net.c_str());
  auto [host, portText] = *hp;
  DialTargets t;
  try {
    int p = std::stoi(portText);
    // The throw joins stoi's own failures in the catch below: "http" has no digits and "70000" is
    // out of range, and both end as "invalid port".
    if (p < 0 || p > 65535) throw std::out_of_range("port");
    t.port = static_cast<uint16_t>(p);
  } catch (...) {
    co_return base::Errorf("dial %s: address %s: invalid port", net.c_str(), address.c_str());
  }

  bool literal = network::IPAddr::Parse(host).has_value();
  if (!literal && trace && trace->DNSStart) trace->DNSStart(host);
  auto looked = co_await LookupHostAsync(dctx, host);
  if (!literal && trace && trace->DNSDone) {
    // Sent for a failed lookup too, with an empty list, so that DNSStart is always paired. The
    // addresses are those before filtering.
    trace->DNSDone(HTTPDNSInfo{looked.ok() ? *looked : std::vector<network::IPAddr>{}, looked.error(), false});
  }
  if (!looked.ok()) {
    base::Error err = looked.error();
    // If dctx ended but the caller's context did not, the dial's own timeout ran out.
    if (dctx->IsDone() && !ctx->IsDone()) err = ErrIOTimeout;
    co_return base::Wrapf(err, "dial %s: %w", net.c_str());
  }
  network::IPVersion version = net.ends_with('4') ? network::kIPv4 : net.ends_with('6') ? network::kIPv6 : network::kIPAny;
  t.addrs = network::FilterAddresses(*looked, version);
  // A socket bound to an IPv4 address cannot connect to an IPv6 one, so the local address narrows
  // the family further. "tcp6" with an IPv4 local address leaves nothing.
  if (localAddr) t.addrs = network::FilterAddresses(t.addrs, localAddr->Is4() ? network::kIPv4 : network::kIPv6);
  // With an empty list the callers' loops would not run and they would return an error result
  // holding no error.
  if (t.addrs.empty()) {
    co_return base::Errorf("dial %s %s: address %s: no suitable address found", net.c_str(), address.c_str(),
                           host.c_str());
  }
  co_return t;
}

}  // namespace

asio::awaitable<base::Result<asio::ip::udp::endpoint>> DialUDP(base::ContextPtr ctx, std::string net,
                                                               std::string address,
                                                               std::optional<network::IPAddr> localAddr,
                                                               const HTTPClientTrace* trace) {
  auto targets = co_await dialTargets(ctx, ctx, net, address, localAddr, trace);
  if (!targets.ok()) co_return targets.error();
  auto ex = co_await asio::this_coro::executor;
  base::Error first;
  for (const auto& a : targets->addrs) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(a.String(), ec);
    if (ec) continue;
    asio::ip::udp::endpoint remote(ip, targets->port);
    // EndpointText takes a TCP endpoint; the address and port read the same for UDP.
    std::string remoteText = EndpointText(tcp::endpoint(ip, targets->port));
    if (trace && trace->ConnectStart) trace->ConnectStart(net, remoteText);
    // Connecting a UDP socket sends nothing: it checks that a route exists
    // and fixes the addresses.
    asio::ip::udp::socket sock(ex);
    sock.open(remote.protocol(), ec);
    if (!ec && localAddr) {
      auto lip = asio::ip::make_address(localAddr->String(), ec);
      // Port 0 lets the kernel choose. The bind has to precede the connect, which would otherwise
      // fix the source address itself.
      if (!ec) sock.bind(asio::ip::udp::endpoint(lip, 0), ec);
    }
    if (!ec) sock.connect(remote, ec);
    base::Error err;
    if (ec) err = base::Wrapf(NetError(ec), "dial %s %s: connect: %w", net.c_str(), remoteText.c_str());
    if (trace && trace->ConnectDone) trace->ConnectDone(net, remoteText, err);
    // Just the endpoint is returned; the probing socket closes when it goes out of scope.
    if (!err) co_return sock.remote_endpoint();
    if (!first) first = err;
  }
  co_return first;
}

asio::awaitable<base::Result<tcp::socket>> DialTCP(base::ContextPtr ctx, std::string net, std::string address,
                                                   std::optional<network::IPAddr> localAddr, uint16_t localPort,
                                                   base::Duration timeout, const HTTPClientTrace* trace,
                                                   std::string congestion) {
  auto ex = co_await asio::this_coro::executor;
  // One time budget covers the lookup and all connect attempts: of 5 seconds, a lookup of 3 leaves
  // 2 for the addresses together. Zero or less adds no limit.
  auto dctx = timeout > base::Duration::zero() ? base::Context::WithTimeout(ctx, ex, timeout) : ctx;
  auto targets = co_await dialTargets(ctx, dctx, net, address, localAddr, trace);
  if (!targets.ok()) co_return targets.error();
  uint16_t port = targets->port;
  const auto& addrs = targets->addrs;

  base::Error first;
  for (const auto& a : addrs) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(a.String(), ec);
    if (ec) continue;
    tcp::endpoint remote(ip, port);
    std::string remoteText = EndpointText(remote);
    auto sock = std::make_shared<tcp::socket>(ex);
    if (trace && trace->ConnectStart) trace->ConnectStart(net, remoteText);
    sock->open(remote.protocol(), ec);
    if (!ec && !congestion.empty()) {
      // Set before connecting, so that it holds from the start of the connection. A failure here
      // ends the whole dial, whereas a failed bind moves on to the next address.
      if (auto err = network::SetTCPCongestion(sock->native_handle(), congestion)) {
        err = base::Wrapf(err, "dial %s %s: %w", net.c_str(), remoteText.c_str());
        if (trace && trace->ConnectDone) trace->ConnectDone(net, remoteText, err);
        co_return err;
      }
    }
    if (!ec && localAddr) {
      auto lip = asio::ip::make_address(localAddr->String(), ec);
      if (!ec) sock->bind(tcp::endpoint(lip, localPort), ec);
      if (ec) {
        auto err = base::Wrapf(NetError(ec), "dial %s %s->%s: bind: %w", net.c_str(),
                               network::AddrPort{*localAddr, localPort}.String().c_str(), remoteText.c_str());
        if (trace && trace->ConnectDone) trace->ConnectDone(net, remoteText, err);
        if (!first) first = err;
        continue;
      }
    }
    if (!ec) {
      // The context may end on another thread, so the close is posted to the socket's executor,
      // where it makes the pending connect fail. The weak pointer turns a late close into a no-op
      // once this coroutine has dropped the socket.
      base::OnDoneGuard guard(dctx, [ex, w = std::weak_ptr<tcp::socket>(sock)] {
        asio::post(ex, [w] {
          boost::system::error_code ignored;
          if (auto s = w.lock()) s->close(ignored);
        });
      });
      auto [cec] = co_await sock->async_connect(remote, kAwait);
      ec = cec;
    }
    base::Error err;
    if (ec) {
      // The caller's context is asked first: dctx derives from it, and asking dctx first could
      // report a cancellation as a timeout. A connect that succeeded is kept even if a context has
      // ended meanwhile.
      if (ctx->IsDone()) {
        err = base::Wrapf(ctx->Err(), "dial %s %s: %w", net.c_str(), remoteText.c_str());
      } else if (dctx->IsDone()) {
        err = base::Wrapf(ErrIOTimeout, "dial %s %s: %w", net.c_str(), remoteText.c_str());
      } else {
        err = base::Wrapf(NetError(ec), "dial %s %s: connect: %w", net.c_str(), remoteText.c_str());
      }
    }
    if (trace && trace->ConnectDone) trace->ConnectDone(net, remoteText, err);
    if (!err) co_return std::move(*sock);
    if (!first) first = err;
    // No time is left for further addresses. If the first address refused and the second timed
    // out, the caller still gets the refusal.
    if (dctx->IsDone()) break;
  }
  co_return first;
}

}  // namespace http
