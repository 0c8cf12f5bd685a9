/*
 * Prints an IP address with the positions hidden that the format does not name. AnonymizeIP
 * chooses by byte count: 4 bytes go to anonymize4, and 16 bytes go to network::IPv6Text with a
 * callback that decides for a position, unless they hold a mapped IPv4 address. AnonymizeNetIP
 * passes it the address's bytes and appends the zone.
 */
#include "anonymize/anonymize.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace anonymize {

namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A position is kept when its number's decimal text occurs in the format.
bool kept(std::string_view format, int position) {
  // This forms a single digit, which is enough for positions 1 to 8.
  return format.find(static_cast<char>('0' + position)) != std::string_view::npos;
}

std::string anonymize4(const uint8_t* b, std::string_view format) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += kept(format, i + 1) ? std::to_string(b[i]) : "xxx";
  }
  return out;
}

}  // namespace

std::string AnonymizeIP(std::span<const uint8_t> bytes, std::string_view formatV4,
                        std::string_view formatV6) {
  if (bytes.empty()) return "<nil>";
  if (bytes.size() == 4) return anonymize4(bytes.data(), formatV4);
  if (bytes.size() == 16) {
    if (std::equal(std::begin(kV4InV6Prefix), std::end(kV4InV6Prefix), bytes.begin())) {
      // The mapped form carries the IPv4 address in its last four bytes, so formatV4 applies here.
      return anonymize4(bytes.data() + 12, formatV4);
    }
    std::array<uint8_t, 16> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return network::IPv6Text(b, [formatV6](int position) { return kept(formatV6, position); });
  }
  std::string out = "?";
  char buf[4];
  for (uint8_t c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string AnonymizeNetIP(const network::IPAddr& addr, std::string_view formatV4,
                           std::string_view formatV6) {
  std::string out = AnonymizeIP(std::span<const uint8_t>(addr.bytes.data(), addr.size),
                                formatV4, formatV6);
  if (!addr.zone.empty()) out += "%" + addr.zone;
  return out;
}

}  // namespace anonymize
