// Sizes with unit letters, readable byte counts and bit rates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/result.h"

namespace humanize {

// "20g" = 20e9, "20G" = 20 × 1024³, "1.5k" = 1500, "" and "0" = 0.
base::Result<uint64_t> ParseByteUnits(std::string_view text);

// The number text ("%.1f" after repeated division, or "%d") and the prefix
// letter (empty when none) of value, for a divisor and prefix letters.
std::pair<std::string, std::string> byteCount(int64_t value, int64_t divisor,
                                              std::string_view prefixes);

// "512 ", "1.5 Ki": callers append the unit symbol.
std::string ByteCountBinary(int64_t value);

// "40.0 GB", "1.5 MB", "512 B": the decimal scale with upper-case prefixes.
std::string ByteCountDecimal(int64_t value);

// "12.3 Mbps", "999 bps", "(too fast)".
std::string FormatBitperSecond(int64_t bytes, base::Duration d);

// The bit rate rule: truncate(8 × bytes ÷ seconds), or −1 when bytes are
// negative or the duration is under 1 ms.
int64_t BitRate(int64_t bytes, base::Duration d);

}  // namespace humanize
