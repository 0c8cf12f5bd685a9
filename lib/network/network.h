// Network helpers shared by clients and servers: the IP version, local
// address resolution, route lookup, the process-wide DNS server, URL parsing
// and interface lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "base/error.h"
#include "base/result.h"
#include "network/addr.h"

struct sockaddr;

namespace network {

// 0 any version, 4, 6, -1 invalid. The global options keep it as a plain int,
// which converts both ways.
struct IPVersion {
  int value = 0;

  constexpr IPVersion(int v = 0) : value(v) {}
  constexpr operator int() const { return value; }

  // "", "IPv4", "IPv6", "invalid"; "" for any other value.
  std::string String() const;
  // "", "4", "6", "invalid"; "" for any other value.
  std::string NumericString() const;
  // 0, 4 and 6.
  bool IsValid() const { return value == 0 || value == 4 || value == 6; }
};

inline constexpr IPVersion kIPAny{0};
inline constexpr IPVersion kIPv4{4};
inline constexpr IPVersion kIPv6{6};
inline constexpr IPVersion kIPInvalid{-1};

// Splits "host:port", "[v6host]:port" at the last colon. Errors name the
// address: "address %s: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// A local-address option: a host with an optional port.
struct HostAndPort {
  std::string host;
  uint16_t port = 0;
  // The port parse error; host is set even then.
  base::Error err;
};

// "10.0.0.1" → 10.0.0.1 port 0; "10.0.0.1:5000"; ":5000" → empty host;
// "[fe80::1%eth0]:80" → fe80::1%eth0; "[::1]" → ::1 port 0. A bad port gives
// port 0 and the error `strconv.ParseUint: parsing "x": invalid syntax` (or
// "value out of range").
HostAndPort ParseAddressWithOptionnalPort(std::string_view text);

// A literal IP, or the addresses of a name in the resolver's order (the DNS
// server of SetDNSServer when one is set, the system resolver otherwise).
// "fe80::1%eth0" gives that address with the zone; a zone after something
// that is not a literal IP fails with "bad IP format".
base::Result<std::vector<IPAddr>> ResolveHostAddress(std::string_view host);

// The addresses of the interface of that name (global IPv6, then global IPv4,
// then link-local, IPv6 link-local ones with the interface as zone), or
// ResolveHostAddress of the text when no interface has that name. A down
// interface fails with "interface is down: <name>".
base::Result<std::vector<IPAddr>> ResolveInterfaceHostAddress(std::string_view text);

// The order above, for the addresses of interface name as the kernel lists
// them: global IPv6, global IPv4, then IPv6 link-local ones in reverse order
// with name as zone, then IPv4 link-local ones.
std::vector<IPAddr> OrderInterfaceAddresses(std::vector<IPAddr> addrs, std::string_view name);

// Version 0: the list as it is; 4: the addresses with an IPv4 form (IPv6-mapped
// included); 6: the others; any other version: nothing.
std::vector<IPAddr> FilterAddresses(const std::vector<IPAddr>& addrs, IPVersion version);

// The first address of the wanted version that host (an interface name or a
// host) resolves to; an unset address for an empty host. Errors:
// "bad local host address: %s (%w)", "no valid candidate address found for %s".
base::Result<IPAddr> InterfaceAddress(std::string_view host, IPVersion version);

// The way the system routes packets to a destination.
struct Route {
  std::optional<Interface> Iface;  // outgoing interface
  IPAddr Gateway;                  // unset when the destination is on-link
  IPAddr PreferredSrc;             // unset when the table names none
  // "parse destination ip error: %w", "router.Route error: %w" (Iface may
  // still be set then), "split host port error: %w".
  base::Error Err;
};

// The route to a literal IP ("10.0.0.1", "fe80::1%eth0"), read from the
// kernel's routing table with an RTM_GETROUTE query.
Route GetRoute(std::string_view destination);
// GetRoute of the host of "host:port" (a connection's remote address).
Route GetRouteFromAddrPort(std::string_view hostport);

// A literal IP, or the IP parse error `ParseAddr("x"): unable to parse IP`.
base::Result<IPAddr> ParseAddr(std::string_view text);
// "1.2.3.4:80", "[::1]:80", or `invalid ip:port "x"...`.
base::Result<AddrPort> ParseAddrPort(std::string_view text);

// The address and port of an AF_INET or AF_INET6 socket address (unset for
// any other family); a scoped IPv6 address gets its interface's name as
// zone, or the index when the interface has no name.
IPAddr IPAddrFromSockaddr(const sockaddr* sa);
AddrPort AddrPortFromSockaddr(const sockaddr* sa);

// Sends every later LookupHost / ResolveHostAddress of the process to one DNS
// server: "IP:port", "[IPv6]:port" or a bare IP (port 53). The bare-IP parse
// error is returned when the text is neither. Lookups then use our own stub
// resolver (c-ares) over UDP only, with /etc/hosts consulted first and no
// other system resolver configuration (no resolv.conf, no search domains).
// Meant to be called once at start, before lookups run.
base::Error SetDNSServer(std::string_view text);
// Back to the system resolver (tests).
void ResetDNSServer();
// The server set by SetDNSServer, unset when lookups use the system resolver.
AddrPort DNSServer();

// Every address of a host name, or the literal IP itself. Synchronous: it
// blocks the calling thread up to about ten seconds, so call it outside an
// event loop or accept the stall. With a DNS server set it drives c-ares in
// its own poll loop; otherwise it calls getaddrinfo. Errors:
// "lookup <name>: no such host", "lookup <name> on <server>: i/o timeout" and
// the resolver's own message for other failures.
base::Result<std::vector<IPAddr>> LookupHost(std::string_view host);

// The cause of every "no such host" lookup error.
extern const base::Error ErrNoSuchHost;

// The text as an absolute URL when that has a host, else scheme + "://" + text
// ("example.com:443" with "https" is https://example.com:443). Errors have the
// form `parse "<url>": <reason>`.
base::Result<boost::urls::url> ParseURL(std::string_view text, std::string_view scheme);

// Every interface of the system in its order when names is empty, otherwise
// the first interface of each name in the order given; a missing one fails
// with "interface \"<name>\" not found".
base::Result<std::vector<Interface>> GetNetInterfaces(const std::vector<std::string>& names = {});

}  // namespace network
