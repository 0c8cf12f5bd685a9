#include "anonymize/anonymize.h"

#include <algorithm>
#include <cstdio>

namespace anonymize {

namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A position is kept when its number's decimal text occurs in the format.
bool kept(std::string_view format, int position) {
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

// The usual IPv6 text (the longest run of two or more zero groups, the first
// of equal runs, becomes "::"), computed on the real address, with the groups
// that are not kept printed as "xxxx".
std::string anonymize6(const uint8_t* b, std::string_view format) {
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
    if (kept(format, i + 1)) {
      std::snprintf(buf, sizeof buf, "%x", g[i]);
      out += buf;
    } else {
      out += "xxxx";
    }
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
      return anonymize4(bytes.data() + 12, formatV4);
    }
    return anonymize6(bytes.data(), formatV6);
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
