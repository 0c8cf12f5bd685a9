/*
 * Pins down how sizes typed as text become byte counts, and how byte counts and transfer rates
 * become short text. Parsing is checked for its values and for its exact error messages, including
 * that the process locale has no influence. Formatting is checked from the bottom up: the division
 * into number and prefix first, then the binary form, then bit rates. The tables concentrate on
 * edges such as rounding, negative values and the limits of the integer types.
 */
#include "humanize/humanize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <limits>

namespace humanize {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  std::string_view text;
  uint64_t want;
};

// A lower-case letter is a power of 1000 and an upper-case one a power of 1024, so "1.5k" is 1500
// and "1.5K" is 1536. An "e" is a unit only at the very end: "1e" is 10^18, but "1e3" is 1000.
// Both can occur together: "2e-3k" is 0.002 × 1000 = 2.
TEST(ParseByteUnits, AcceptsNumbersWithUnitLetters) {
  const ParseCase cases[] = {
      {"", 0},
      {"0", 0},
      {"100", 100},
      {"1.5k", 1500},
      {"1.5K", 1536},
      {"20g", 20'000'000'000},
      {"20G", 21'474'836'480},
      {"100K", 102'400},
      {"1m", 1'000'000},
      {"1M", 1'048'576},
      {"2t", 2'000'000'000'000},
      {"1T", 1'099'511'627'776},
      {"1p", 1'000'000'000'000'000},
      {"1P", 1'125'899'906'842'624},
      {"1e", 1'000'000'000'000'000'000},
      {"1E", 1'152'921'504'606'846'976},
      {"15E", 15 * 1'152'921'504'606'846'976ull},
      {"18e", 18'000'000'000'000'000'000ull},
      {"+5", 5},
      {"-0", 0},
      {"0.9", 0},  // truncated toward zero
      {".5k", 500},
      {"5.", 5},
      {"1e3", 1000},
      {"1E3", 1000},
      {"2e-3k", 2},
      {"1.5e3K", 1'536'000},
      {"1e-999", 0},  // underflow is zero, as strconv reads it
  };
  for (const auto& c : cases) {
    auto got = ParseByteUnits(c.text);
    ASSERT_TRUE(got.ok()) << '"' << c.text << "\": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << '"' << c.text << '"';
  }
}

struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

// The quoted text shows what was left when parsing failed. A final unit letter is removed first,
// so "k" reports an empty string and "0x1E" reports "0x1", while "10kb" stays whole because "b" is
// no unit. "-1" reads as a number and is refused for its sign, but "-1e999" already fails on its
// range. "16E" is 16 × 2^60 = 2^64, one more than uint64_t can hold.
TEST(ParseByteUnits, RefusesMalformedNegativeAndHugeSizes) {
  const ErrorCase cases[] = {
      {"-1", "invalid syntax"},
      {"-1.5k", "invalid syntax"},
      {"k", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"10kb", R"(strconv.ParseFloat: parsing "10kb": invalid syntax)"},
      {"1x", R"(strconv.ParseFloat: parsing "1x": invalid syntax)"},
      {"1.2.3", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {" 1", R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1 k", R"(strconv.ParseFloat: parsing "1 ": invalid syntax)"},
      {"1_000", R"(strconv.ParseFloat: parsing "1_000": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1e+k", R"(strconv.ParseFloat: parsing "1e+": invalid syntax)"},
      {"inf", R"(strconv.ParseFloat: parsing "inf": invalid syntax)"},
      {"-Inf", R"(strconv.ParseFloat: parsing "-Inf": invalid syntax)"},
      {"NaN", R"(strconv.ParseFloat: parsing "NaN": invalid syntax)"},
      {"1e999", R"(strconv.ParseFloat: parsing "1e999": value out of range)"},
      {"-1e999", R"(strconv.ParseFloat: parsing "-1e999": value out of range)"},
      {"0x10", R"(parsing "0x10": hexadecimal numbers are not accepted)"},
      {"0x1p4", R"(parsing "0x1p4": hexadecimal numbers are not accepted)"},
      {"0x1E", R"(parsing "0x1": hexadecimal numbers are not accepted)"},
      {"16E", R"(parsing "16E": value out of range)"},
      {"18446744073709551616", R"(parsing "18446744073709551616": value out of range)"},
      {"1e300E", R"(parsing "1e300E": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseByteUnits(c.text);
    ASSERT_FALSE(got.ok()) << '"' << c.text << "\" gave " << *got;
    EXPECT_EQ(got.error().Message(), c.message) << '"' << c.text << '"';
  }
}

TEST(ParseByteUnits, LargestCountsBelowTwoToThe64Fit) {
  // 2^64 − 2048 is the largest double below 2^64.
  auto got = ParseByteUnits("18446744073709549568");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The next double up is 2^64 itself, which the table above expects to be refused.
  EXPECT_EQ(*got, 18446744073709549568ull);
}

TEST(ParseByteUnits, IgnoresTheProcessLocale) {
  // A locale whose decimal point is a comma must not change how "1.5k" reads.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string that old points to.
  std::string saved = old ? old : "C";
  // One of the two locales is enough. A failed setlocale changes nothing, so the skip below has
  // nothing to restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  auto got = ParseByteUnits("1.5k");
  // Restored before the assertion: a failing ASSERT_TRUE leaves the test at once, and later tests
  // in this process would then run with the decimal comma.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, 1500u);
}

struct CountCase {
  int64_t value;
  int64_t divisor;
  std::string_view prefixes;
  std::string_view number;
  std::string_view prefix;
};

// A value below the divisor is printed whole, without a decimal; this covers negative values,
// which are therefore not scaled at all. The prefix is settled before rounding, so 999'999 / 1000
// = 999.999 prints as "1000.0" with "k" and does not move up to "M". Prefix letters are used as
// passed in, which is why "kmgtpe" yields "m".
TEST(ByteCount, DividesUntilBelowTheDivisor) {
  const CountCase cases[] = {
      {0, 1024, "KMGTPE", "0", ""},
      {999, 1000, "kMGTPE", "999", ""},
      {1023, 1024, "KMGTPE", "1023", ""},
      {1024, 1024, "KMGTPE", "1.0", "K"},
      {1536, 1024, "KMGTPE", "1.5", "K"},
      {1'500'000, 1000, "kmgtpe", "1.5", "m"},
      {999'999, 1000, "kMGTPE", "1000.0", "k"},  // rounds up, prefix stays
      {1'048'575, 1024, "KMGTPE", "1024.0", "K"},
      {1'048'576, 1024, "KMGTPE", "1.0", "M"},
      {1'250, 1000, "kMGTPE", "1.2", "k"},  // 1.25 is exact: rounds to even
      {1'350, 1000, "kMGTPE", "1.4", "k"},  // 1.35 is just above in binary
      {-1, 1024, "KMGTPE", "-1", ""},
      {-5'000'000, 1000, "kMGTPE", "-5000000", ""},
      {std::numeric_limits<int64_t>::max(), 1024, "KMGTPE", "8.0", "E"},
      {std::numeric_limits<int64_t>::max(), 1000, "kMGTPE", "9.2", "E"},
      // More powers than prefix letters: the plain number.
      {1'048'576, 1024, "K", "1048576", ""},
      {5'000, 1000, "", "5000", ""},
  };
  for (const auto& c : cases) {
    auto [number, prefix] = byteCount(c.value, c.divisor, c.prefixes);
    EXPECT_EQ(number, c.number) << c.value << " / " << c.divisor;
    EXPECT_EQ(prefix, c.prefix) << c.value << " / " << c.divisor;
  }
}

// The space after the number stays even when no prefix follows. 104'857'600 is 100 × 1024 × 1024,
// hence "100.0 Mi".
TEST(ByteCountBinary, AddsTheBinaryMarkOnlyWithAPrefix) {
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "0 "},
      {512, "512 "},
      {1023, "1023 "},
      {1536, "1.5 Ki"},
      {104'857'600, "100.0 Mi"},
      {21'474'836'480, "20.0 Gi"},
      {-2048, "-2048 "},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ByteCountBinary(value), want) << value;
}

struct RateCase {
  int64_t bytes;
  base::Duration d;
  // -1 means that no rate can be given; the text is then "(too fast)".
  int64_t rate;
  std::string_view text;
};

// The rate is 8 × bytes divided by the time, cut to whole bits: 125'000'000 bytes in 1.5 s are
// 10^9 / 1.5 = 666'666'666. A duration of 1 ms is the shortest accepted, and a negative byte count
// or duration is treated like one that is too short.
TEST(FormatBitperSecond, AppliesTheBitRateRule) {
  const RateCase cases[] = {
      {0, 1s, 0, "0 bps"},
      {124, 1s, 992, "992 bps"},
      {125, 1s, 1000, "1.0 kbps"},
      {1'537'500, 1s, 12'300'000, "12.3 Mbps"},
      {1000, 3s, 2666, "2.7 kbps"},  // 2666.67 truncated before formatting
      {1, 1ms, 8000, "8.0 kbps"},
      {125'000'000, 1500ms, 666'666'666, "666.7 Mbps"},
      {1'000'000, 999us, -1, "(too fast)"},
      {0, 999us, -1, "(too fast)"},
      {0, 0s, -1, "(too fast)"},
      {-1, 1s, -1, "(too fast)"},
      {100, -5s, -1, "(too fast)"},
      // 8 × bytes over 1 ms is beyond int64_t: saturated.
      {std::numeric_limits<int64_t>::max(), 1ms, std::numeric_limits<int64_t>::max(), "9.2 Ebps"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BitRate(c.bytes, c.d), c.rate) << c.bytes << " in " << c.d.count() << "ns";
    EXPECT_EQ(FormatBitperSecond(c.bytes, c.d), c.text) << c.bytes << " in " << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace humanize
