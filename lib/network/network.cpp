/*
 * Turns option and connection text into ports, addresses, routes, URLs and interfaces. The parsers
 * are pure text work; the resolving functions try a local interface name through netlink first and
 * fall back to host lookup. InterfaceAddress chains these steps: resolve, order, filter by
 * version, take the first. GetRoute joins two kernel queries, one for the route and one for its
 * interface. Failures travel as values, in a Result or in the error field of the returned struct,
 * and this code keeps no state between calls.
 */
#include "network/network.h"

#include <net/if.h>

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "network/netlink.h"

namespace network {

std::string IPVersion::String() const {
  switch (value) {
    case 4: return "IPv4";
    case 6: return "IPv6";
    case -1: return "invalid";
    default: return "";
  }
}

std::string IPVersion::NumericString() const {
  switch (value) {
    case 4: return "4";
    case 6: return "6";
    case -1: return "invalid";
    default: return "";
  }
}

namespace {

// A string_view need not end in NUL, so its length is passed along with the pointer.
base::Error addrError(std::string_view addr, const char* why) {
  return base::Errorf("address %.*s: %s", static_cast<int>(addr.size()), addr.data(), why);
}

// strconv.ParseUint(text, 10, 16) with its messages.
base::Result<uint16_t> parsePort(std::string_view text) {
  auto fail = [&](const char* why) {
    return base::Errorf("strconv.ParseUint: parsing %s: %s", base::Quote(text).c_str(), why);
  };
  if (text.empty()) return fail("invalid syntax");
  unsigned long v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffff) {
      // Scanning goes on after an overflow so that a later bad character still wins: "70000" is
      // out of range, "70000x" is invalid syntax. Pinning v at 0x10000 keeps it above the limit at
      // the next digit and stops it from wrapping however long the text is.
      overflow = true;
      v = 0x10000;
    }
  }
  if (overflow) return fail("value out of range");
  return static_cast<uint16_t>(v);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, "missing port in address");
  std::string_view host;
  // Where the search for stray brackets starts, past the pair already accounted for. "[a:b]:80"
  // has its last colon at i = 5 and its bracket at end = 4, which gives host "a:b", j = 1, k = 5
  // and port "80".
  size_t j = 0, k = 0;
  // Index 0 exists, since a colon was found.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // The last colon must directly follow the bracket. "[a]:1:2" fails with too many colons,
    // "[a]x:1" with a missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    // An unbracketed host may hold no colon itself, so "a:b:80" is refused instead of guessing
    // where the host ends.
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return addrError(hostport, "too many colons in address");
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  // Either half may be empty: ":5000" gives an empty host, "a:" an empty port.
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

HostAndPort ParseAddressWithOptionnalPort(std::string_view text) {
  HostAndPort out;
  std::string portText;
  if (auto split = SplitHostPort(text)) {
    out.host = std::move(split->first);
    portText = std::move(split->second);
  } else {
    // Any split failure makes the whole text the host, which is how a bare IPv6 address with its
    // many colons gets through. Nothing is checked here; a malformed host shows up when it is
    // resolved.
    out.host = std::string(text);
    // A bracketed IPv6 address without a port ("[::1]") names that address;
    // the brackets are not part of the host.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']' &&
        text.find(']') == text.size() - 1) {
      out.host = std::string(text.substr(1, text.size() - 2));
    }
  }
  // Covers both a text without a port and one that ends in a colon.
  if (portText.empty()) portText = "0";
  auto port = parsePort(portText);
  if (port) {
    out.port = *port;
  } else {
    out.err = port.error();
  }
  return out;
}

base::Result<IPAddr> ParseAddr(std::string_view text) {
  if (auto ip = IPAddr::Parse(text)) return *ip;
  return base::Errorf("ParseAddr(%s): unable to parse IP", base::Quote(text).c_str());
}

base::Result<AddrPort> ParseAddrPort(std::string_view text) {
  auto invalid = [&](const char* why) {
    return base::Errorf("invalid ip:port %s, %s", base::Quote(text).c_str(), why);
  };
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return invalid("not an ip:port");
  std::string_view ip = text.substr(0, i), portText = text.substr(i + 1);
  if (ip.empty()) return invalid("no IP");
  if (portText.empty()) return invalid("no port");
  bool bracketed = ip.front() == '[';
  if (bracketed) {
    if (ip.size() < 2 || ip.back() != ']') return invalid("missing ]");
    ip = ip.substr(1, ip.size() - 2);
  }
  // The port is checked before the address, so a text with both wrong reports the port.
  auto port = parsePort(portText);
  if (!port) {
    return base::Errorf("invalid port %s parsing %s", base::Quote(portText).c_str(),
                        base::Quote(text).c_str());
  }
  auto addr = ParseAddr(ip);
  if (!addr) return addr.error();
  if (bracketed && addr->size == 4) {
    return invalid("square brackets can only be used with IPv6 addresses");
  }
  // Cutting at the last colon is ambiguous for bare IPv6, where the final group could equally be
  // part of the address.
  if (!bracketed && addr->size == 16) {
    return invalid("IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort{*addr, *port};
}

base::Result<std::vector<IPAddr>> ResolveHostAddress(std::string_view host) {
  // A zone rules out a name lookup: the part before the first '%' has to be a literal IP. The zone
  // is stored as text, with no check that such an interface exists.
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    auto ip = IPAddr::Parse(host.substr(0, pct));
    if (!ip || !ip->zone.empty()) return base::NewError("bad IP format");
    ip->zone = std::string(host.substr(pct + 1));
    return std::vector<IPAddr>{*ip};
  }
  // May block the calling thread while the name is looked up.
  return LookupHost(host);
}

// An interface name takes precedence over a host of the same name. If the links cannot be read,
// that error is dropped and the text is treated as a host.
base::Result<std::vector<IPAddr>> ResolveInterfaceHostAddress(std::string_view text) {
  auto links = netlink::Links();
  const Interface* iface = nullptr;
  if (links) {
    for (const auto& l : *links) {
      if (l.Name == text) {
        // Points into links, which must stay alive and unchanged until the return.
        iface = &l;
        break;
      }
    }
  }
  if (iface == nullptr) return ResolveHostAddress(text);
  if ((iface->Flags & IFF_UP) == 0) return base::NewError("interface is down: " + iface->Name);
  auto addrs = netlink::Addresses(iface->Index);
  if (!addrs) return addrs.error();

  return OrderInterfaceAddresses(std::move(*addrs), iface->Name);
}

std::vector<IPAddr> OrderInterfaceAddresses(std::vector<IPAddr> addrs, std::string_view name) {
  std::vector<IPAddr> global6, global4, linkLocal;
  for (auto& a : addrs) {
    if (a.IsLinkLocalUnicast()) {
      if (a.Is4()) {
        a.zone.clear();
        linkLocal.push_back(std::move(a));
      } else {
        a.zone = std::string(name);
        // Inserting at the front puts IPv6 ahead of IPv4 link-local addresses and also reverses
        // the IPv6 ones. For IPv4 L, then IPv6 P and Q, the list becomes Q, P, L.
        linkLocal.insert(linkLocal.begin(), std::move(a));
      }
    } else {
      // Whatever is not link-local counts as global here and needs no zone.
      a.zone.clear();
      (a.Is4() ? global4 : global6).push_back(std::move(a));
    }
  }
  std::vector<IPAddr> out = std::move(global6);
  out.insert(out.end(), global4.begin(), global4.end());
  out.insert(out.end(), linkLocal.begin(), linkLocal.end());
  return out;
}

std::vector<IPAddr> FilterAddresses(const std::vector<IPAddr>& addrs, IPVersion version) {
  if (version == 0) return addrs;
  // The comparison below knows just two outcomes, so without this line -1 would select the same
  // addresses as 6.
  if (version != 4 && version != 6) return {};
  std::vector<IPAddr> out;
  for (const auto& a : addrs) {
    if (a.Is4() == (version == 4)) out.push_back(a);
  }
  return out;
}

base::Result<IPAddr> InterfaceAddress(std::string_view host, IPVersion version) {
  // No host is a success with an unset address, so callers have to tell it apart from a real one.
  if (host.empty()) return IPAddr{};
  // The messages below need a NUL-terminated string, which host may not be.
  std::string h(host);
  auto addrs = ResolveInterfaceHostAddress(host);
  if (!addrs) return base::Wrapf(addrs.error(), "bad local host address: %s (%w)", h.c_str());
  auto left = FilterAddresses(*addrs, version);
  if (left.empty()) return base::Errorf("no valid candidate address found for %s", h.c_str());
  // The order of the list is the preference: with any version allowed, an interface's global IPv6
  // address comes before its global IPv4 one.
  return left.front();
}

Route GetRoute(std::string_view destination) {
  Route route;
  auto dst = ParseAddr(destination);
  // Host names are not looked up here; they fail as parse errors.
  if (!dst) {
    route.Err = base::Wrapf(dst.error(), "parse destination ip error: %w");
    return route;
  }
  auto answer = netlink::RouteTo(*dst);
  if (!answer) {
    route.Err = base::Wrapf(answer.error(), "router.Route error: %w");
    return route;
  }
  // An answer without an interface index leaves Iface unset and is no error. If the link query
  // fails, the return comes before gateway and source are filled in.
  if (answer->oif != 0) {
    auto link = netlink::LinkByIndex(answer->oif);
    if (!link) {
      route.Err = base::Wrapf(link.error(), "router.Route error: %w");
      return route;
    }
    route.Iface = *link;
  }
  route.Gateway = answer->gateway;
  route.PreferredSrc = answer->prefsrc;
  return route;
}

Route GetRouteFromAddrPort(std::string_view hostport) {
  auto split = SplitHostPort(hostport);
  if (!split) {
    Route route;
    route.Err = base::Wrapf(split.error(), "split host port error: %w");
    return route;
  }
  // The split has removed the brackets, which ParseAddr would not expect.
  return GetRoute(split->first);
}

base::Result<boost::urls::url> ParseURL(std::string_view text, std::string_view scheme) {
  auto abs = boost::urls::parse_absolute_uri(text);
  // A scheme alone is not enough: "example.com:443" also reads as scheme "example.com" with path
  // "443". Having no authority, it goes on to the prefixed form below.
  if (abs && abs->has_authority() && !abs->encoded_host_and_port().empty()) {
    return boost::urls::url(*abs);
  }
  std::string full = std::string(scheme) + "://" + std::string(text);
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) {
    return base::Errorf("parse %s: %s", base::Quote(full).c_str(),
                        parsed.error().message().c_str());
  }
  // The parse result is a view into full, a local string; the url object takes its own copy.
  return boost::urls::url(*parsed);
}

base::Result<std::vector<Interface>> GetNetInterfaces(const std::vector<std::string>& names) {
  auto links = netlink::Links();
  // Passes on the error or the complete list unchanged.
  if (!links || names.empty()) return links;
  std::vector<Interface> out;
  // The result follows names, so a name given twice appears twice. The first missing name fails
  // the whole call and discards what was found.
  for (const auto& name : names) {
    auto it = std::find_if(links->begin(), links->end(),
                           [&](const Interface& l) { return l.Name == name; });
    if (it == links->end()) return base::Errorf("interface \"%s\" not found", name.c_str());
    out.push_back(*it);
  }
  return out;
}

}  // namespace network
