/*
 * Converts IP addresses between raw bytes and text and classifies them. IPv4 may be held as 4
 * bytes or mapped into 16; the link-local and loopback tests go through Is4 and As4, so both forms
 * get the same answer, while the text and equality keep them apart. Parse builds its result
 * through From4 or From16, and String hands plain IPv6 to IPv6Text.
 */
#include "network/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace network {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string dotted(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}


}  // namespace

bool IPAddr::Is4In6() const {
  return size == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin());
}

bool IPAddr::Is4() const { return size == 4 || Is4In6(); }

std::array<uint8_t, 4> IPAddr::As4() const {
  const uint8_t* p = size == 4 ? bytes.data() : bytes.data() + 12;
  return {p[0], p[1], p[2], p[3]};
}

std::array<uint8_t, 16> IPAddr::As16() const {
  if (size != 4) return bytes;
  std::array<uint8_t, 16> out{};
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
  std::copy(bytes.begin(), bytes.begin() + 4, out.begin() + 12);
  return out;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (Is4()) {
    auto b = As4();
    return b[0] == 169 && b[1] == 254;
  }
  // The prefix is ten bits long, fe80::/10, so only the top two bits of the second byte count:
  // 0xbf passes, 0xc0 does not.
  return size == 16 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return As4()[0] == 127;
  if (size != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IPAddr::String() const {
  std::string out;
  if (size == 4) {
    out = dotted(bytes.data());
  } else if (Is4In6()) {
    out = "::ffff:" + dotted(bytes.data() + 12);
  } else if (size == 16) {
    out = IPv6Text(bytes);
  } else {
    return "invalid IP";
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

IPAddr IPAddr::From4(std::array<uint8_t, 4> b) {
  IPAddr a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  // The other 12 bytes stay zero, which equality relies on because it compares the whole array.
  a.size = 4;
  return a;
}

IPAddr IPAddr::From16(std::array<uint8_t, 16> b, std::string zone) {
  IPAddr a;
  a.bytes = b;
  a.size = 16;
  a.zone = std::move(zone);
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    // inet_pton accepts exactly four decimal fields without leading zeros.
    std::array<uint8_t, 4> b{};
    if (text.size() > 15 || inet_pton(AF_INET, std::string(text).c_str(), b.data()) != 1) {
      return std::nullopt;
    }
    return From4(b);
  }
  std::string zone;
  // The zone is cut off before inet_pton, which takes no zone. "fe80::1%eth0" leaves "fe80::1" to
  // parse, and a bare trailing "%" is refused.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  std::array<uint8_t, 16> b{};
  if (text.size() > 45 || inet_pton(AF_INET6, std::string(text).c_str(), b.data()) != 1) {
    return std::nullopt;
  }
  return From16(b, std::move(zone));
}

std::string AddrPort::String() const {
  if (!addr.IsValid()) return "invalid AddrPort";
  std::string p = std::to_string(port);
  if (addr.size == 4) return addr.String() + ":" + p;
  return "[" + addr.String() + "]:" + p;
}

std::string IPv6Text(const std::array<uint8_t, 16>& b, const std::function<bool(int)>& shown) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // A lone zero group stays "0", and the strict comparison keeps the first of equal runs.
    // 2001:db8:0:0:1:0:0:1 has runs of two at groups 2 and 5 counted from 0; the first wins and
    // the text is 2001:db8::1:0:0:1.
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // Groups inside the "::" run never get here, so shown is not asked about them.
    if (shown && !shown(i + 1)) {
      out += "xxxx";
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace network
