#include "humanize/humanize.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "base/text.h"

namespace humanize {

namespace {

constexpr std::string_view kUnitLetters = "kmgtpe";

// 2^64 as a double: the first value that no longer fits a uint64_t.
constexpr double kTwoPow64 = 18446744073709551616.0;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when text is a plain decimal number: optional sign, digits with an
// optional fraction (at least one digit in all), optional exponent.
bool isDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == text.size();
}

bool looksHexadecimal(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

base::Error parseFloatError(std::string_view number, const char* what) {
  return base::Errorf("strconv.ParseFloat: parsing %s: %s", base::Quote(number).c_str(), what);
}

// Parses a plain decimal number the way strconv.ParseFloat reports it:
// "invalid syntax" for anything outside the grammar, "value out of range"
// for a magnitude beyond the largest double (underflow gives zero).
base::Result<double> parseFloat(std::string_view number) {
  if (looksHexadecimal(number)) {
    return base::Errorf("parsing %s: hexadecimal numbers are not accepted",
                        base::Quote(number).c_str());
  }
  if (!isDecimalNumber(number)) return parseFloatError(number, "invalid syntax");
  // strtod follows the process locale's decimal point; read with "C" always.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  std::string text(number);
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, cLocale);
  if (errno == ERANGE && std::isinf(v)) return parseFloatError(number, "value out of range");
  return v;
}

std::string formatInt(int64_t v) { return base::Sprintf("%lld", static_cast<long long>(v)); }

}  // namespace

base::Result<uint64_t> ParseByteUnits(std::string_view text) {
  if (text.empty() || text == "0") return uint64_t{0};

  double multiplier = 1;
  std::string_view number = text;
  char last = text.back();
  char lower = (last >= 'A' && last <= 'Z') ? static_cast<char>(last - 'A' + 'a') : last;
  if (size_t p = kUnitLetters.find(lower); p != std::string_view::npos) {
    double base = (last == lower) ? 1000.0 : 1024.0;
    for (size_t i = 0; i <= p; ++i) multiplier *= base;
    number.remove_suffix(1);
  }

  auto value = parseFloat(number);
  if (!value.ok()) return value.error();
  if (*value < 0) return base::NewError("invalid syntax");

  double bytes = multiplier * *value;
  // A count that a uint64_t cannot hold is refused rather than wrapped.
  if (!(bytes < kTwoPow64)) {
    return base::Errorf("parsing %s: value out of range", base::Quote(text).c_str());
  }
  return static_cast<uint64_t>(bytes);
}

std::pair<std::string, std::string> byteCount(int64_t value, int64_t divisor,
                                              std::string_view prefixes) {
  if (divisor < 2 || value < divisor) return {formatInt(value), ""};
  int64_t div = divisor;
  size_t exp = 0;
  for (int64_t n = value / divisor; n >= divisor; n /= divisor) {
    div *= divisor;
    ++exp;
  }
  if (exp >= prefixes.size()) return {formatInt(value), ""};
  return {base::Sprintf("%.1f", static_cast<double>(value) / static_cast<double>(div)),
          std::string(1, prefixes[exp])};
}

std::string ByteCountBinary(int64_t value) {
  auto [number, prefix] = byteCount(value, 1024, "KMGTPE");
  if (prefix.empty()) return number + " ";
  return number + " " + prefix + "i";
}

int64_t BitRate(int64_t bytes, base::Duration d) {
  // Durations under a millisecond (negative ones included) are too short to
  // give a meaningful rate.
  if (bytes < 0 || d < std::chrono::milliseconds(1)) return -1;
  int64_t ns = d.count();
  double seconds = static_cast<double>(ns / 1000000000) +
                   static_cast<double>(ns % 1000000000) / 1e9;
  double rate = static_cast<double>(static_cast<uint64_t>(bytes)) * 8 / seconds;
  // 8 × bytes over a millisecond can exceed int64_t: saturate instead of
  // overflowing the conversion.
  if (rate >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(rate);
}

std::string FormatBitperSecond(int64_t bytes, base::Duration d) {
  int64_t rate = BitRate(bytes, d);
  if (rate == -1) return "(too fast)";
  auto [number, prefix] = byteCount(rate, 1000, "kMGTPE");
  return number + " " + prefix + "bps";
}

std::string ByteCountDecimal(int64_t value) {
  auto [number, prefix] = byteCount(value, 1000, "kMGTPE");
  return number + " " + prefix + "B";
}

}  // namespace humanize
