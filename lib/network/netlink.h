// Internal: the kernel's interface and address tables read over rtnetlink.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "network/addr.h"

namespace network::netlink {

// Every link in the kernel's order (RTM_GETLINK dump): index, name, IFF_* flags.
base::Result<std::vector<Interface>> Links();

// One link by index.
base::Result<Interface> LinkByIndex(int index);

// The addresses of one interface in the kernel's order (RTM_GETADDR dump);
// for a point-to-point IPv4 interface the local end.
base::Result<std::vector<IPAddr>> Addresses(int index);

// The route a packet to dst takes (RTM_GETROUTE): the outgoing interface
// index (0 when the answer names none), the gateway and the preferred source.
struct RouteAnswer {
  int oif = 0;
  IPAddr gateway;
  IPAddr prefsrc;
};
base::Result<RouteAnswer> RouteTo(const IPAddr& dst);

}  // namespace network::netlink
