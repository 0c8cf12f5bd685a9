// Hides parts of IP addresses in results.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "network/addr.h"

namespace anonymize {

// A position (octet 1-4 of IPv4, group 1-8 of IPv6) is kept when its digit
// occurs in the format: 192.168.1.20 with "1" prints 192.xxx.xxx.xxx.
// No bytes print "<nil>", other lengths "?" and hexadecimal.
std::string AnonymizeIP(std::span<const uint8_t> bytes, std::string_view formatV4,
                        std::string_view formatV6);

// AnonymizeIP of the address's byte form, then "%zone" when it has one.
std::string AnonymizeNetIP(const network::IPAddr& addr, std::string_view formatV4,
                           std::string_view formatV6);

}  // namespace anonymize
