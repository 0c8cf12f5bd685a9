// IP addresses as the program carries them: 4- or 16-byte forms with an
// optional zone, addresses with ports, network interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace network {

// An IP address, or unset (size 0). A 16-byte address whose first ten bytes
// are 0 and next two 0xff is the IPv6-mapped form of an IPv4 address.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;  // 0 unset, 4 or 16
  std::string zone;  // IPv6 scope (an interface name), empty when none

  bool IsValid() const { return size != 0; }
  // 4 bytes, or IPv6-mapped.
  bool Is4() const;
  bool Is4In6() const;
  bool Is6() const { return size == 16 && !Is4In6(); }
  bool IsLinkLocalUnicast() const;
  bool IsLoopback() const;
  // The four IPv4 bytes (valid only when Is4()).
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form (IPv4 addresses become IPv6-mapped).
  std::array<uint8_t, 16> As16() const;

  // Canonical text: dotted IPv4 (also for IPv6-mapped addresses written by
  // their IPv4 parts, "::ffff:1.2.3.4"), compressed IPv6, "%zone" appended;
  // "invalid IP" when unset.
  std::string String() const;

  static IPAddr From4(std::array<uint8_t, 4> b);
  static IPAddr From16(std::array<uint8_t, 16> b, std::string zone = {});
  // A literal address ("10.0.0.1", "fe80::1%eth0", "::ffff:1.2.3.4").
  static std::optional<IPAddr> Parse(std::string_view text);

  bool operator==(const IPAddr& o) const {
    return size == o.size && bytes == o.bytes && zone == o.zone;
  }
};

struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;

  bool IsValid() const { return addr.IsValid(); }
  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80"; "invalid AddrPort" when unset.
  std::string String() const;
  bool operator==(const AddrPort& o) const { return addr == o.addr && port == o.port; }
};

// A network interface as the routing table names it.
struct Interface {
  int Index = 0;
  std::string Name;
  unsigned Flags = 0;  // IFF_UP and friends
  bool operator==(const Interface&) const = default;
};

// The eight groups in lower-case hexadecimal, the longest run of two or more
// zero groups (the first of equal runs) written "::"; a group whose position
// (1 to 8) shown refuses is written "xxxx".
std::string IPv6Text(const std::array<uint8_t, 16>& b,
                     const std::function<bool(int)>& shown = nullptr);

}  // namespace network
