/*
 * Fixes the exact text of durations and RFC 3339 timestamps. Durations are tested in both
 * directions, including the limits of a signed 64-bit nanosecond count, and a round trip ties
 * formatter and parser together. Timestamps are only formatted, once in UTC and once under zones
 * that the fixture's Use selects before each formatting call.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include "time_zone.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

// The range is lopsided by one nanosecond: the largest value ends in .854775807s and the smallest
// in .854775808s. The magnitude of kMin therefore does not fit in a positive int64_t, which is why
// both ends appear in the tables below.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// ---- FormatDuration

TEST(FormatDurationTest, GoForms) {
  // Below one second the text uses a single unit, the largest that leaves a nonzero whole part, so
  // 999999999ns is 999.999999ms and is not rounded up to 1s. From one second on, each unit below
  // the largest is printed even when zero, as in 1h0m0s, and trailing zeros of the fraction are
  // dropped.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {100h + 1s, "100h0m1s"},
      {-2s, "-2s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

// ---- ParseDuration

TEST(ParseDurationTest, Accepts) {
  // Units may come in any order, and a sign applies to the whole text: -2m3.4s is minus 123.4
  // seconds. Only a single zero may lack a unit. The value 2^53 + 1 has no exact double, so whole
  // numbers must be handled as integers. The exact product of 0.3333333333333333333h lies a
  // fraction below 1200000000000ns, yet the expected result is the full 20 minutes.
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {"1.s", 1s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", Duration((int64_t(1) << 53) + 1)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"-9223372036s854ms775us808ns", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Stops here on a failure, because the next check reads the parsed value.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDurationTest, ErrorTexts) {
  // The message depends on how far parsing gets. No number gives "invalid duration", a number with
  // nothing after it gives "missing unit", and an unrecognised unit is quoted as a whole: "1sec"
  // names "sec", and "1 s" names " s" with its space. Overflow is reported as invalid too. For
  // example, 3000000h is 1.08e19ns, above the limit of about 9.22e18, while 2562047h48m passes it
  // only once the minutes are added.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1s5", R"(time: missing unit in duration "1s5")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      // Quotes and backslashes are escaped; every byte outside printable
      // ASCII is shown as \x.
      {"1\"", R"(time: unknown unit "\"" in duration "1\"")"},
      {"1\\", R"(time: unknown unit "\\" in duration "1\\")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
      // Overflow.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-2562047h47m16.854775809s", R"(time: invalid duration "-2562047h47m16.854775809s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in << " gave " << r->count();
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

TEST(ParseDurationTest, RoundTripsFormattedText) {
  // 1500ns brings in the non-ASCII micro sign and 1h + 1ns a nine-digit fraction. The two limits
  // show that nothing is lost or overflows on the way back.
  const Duration values[] = {0ns,   1ns,          1500ns, 250ms, 90s, 1h + 1ns, -2s,
                             -1ns, Duration(kMax), Duration(kMin)};
  for (Duration d : values) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.ok()) << FormatDuration(d) << ": " << r.error().Message();
    EXPECT_EQ(r->count(), d.count()) << FormatDuration(d);
  }
}

// ---- RFC 3339

WallClock::time_point At(int64_t unixSeconds, int64_t nanos = 0) {
  // Both parts are summed before the conversion to the clock's tick, and nanos may be negative:
  // At(-1, -500000000) is 1.5 seconds before the epoch. The rows with single nanoseconds need a
  // clock that ticks that finely, since the cast drops whatever is smaller than a tick.
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

// 2006-01-02T15:04:05Z and 2006-07-01T12:00:00Z.
constexpr int64_t kWinter = 1136214245;
// The two instants lie on either side of a daylight-saving change, so Paris shows +01:00 for the
// first and +02:00 for the second.
constexpr int64_t kSummer = 1151755200;

using testsupport::TimeZoneTest;

TEST(FormatRFC3339Test, UTCFractions) {
  // The long form trims trailing zeros, so 120000ns prints as .00012, and leaves out the point
  // when there is no fraction. The plain form cuts the fraction off without rounding: .999999999
  // stays at second 05.
  struct Case {
    WallClock::time_point t;
    const char* nano;
    const char* plain;
  } cases[] = {
      {At(kWinter), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {At(kWinter, 999999999), "2006-01-02T15:04:05.999999999Z", "2006-01-02T15:04:05Z"},
      {At(kWinter, 500000000), "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05Z"},
      {At(kWinter, 120000), "2006-01-02T15:04:05.00012Z", "2006-01-02T15:04:05Z"},
      {At(kWinter, 1), "2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05Z"},
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      // Before the epoch the fraction still counts up from the whole second.
      {At(0, -1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {At(-1, -500000000), "1969-12-31T23:59:58.5Z", "1969-12-31T23:59:58Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, true), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t, true), c.plain);
  }
}

TEST_F(TimeZoneTest, LocalZoneOffsets) {
  // A zero offset prints as Z, not +00:00. The instant 1136053800 is 2005-12-31T18:30:00Z, and
  // adding 5:30 lands exactly on local midnight of the new year.
  struct Case {
    const char* tz;
    WallClock::time_point t;
    const char* nano;
    const char* plain;
  } cases[] = {
      {"UTC", At(kWinter, 500000000), "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05Z"},
      {"Europe/Paris", At(kWinter, 500000000), "2006-01-02T16:04:05.5+01:00",
       "2006-01-02T16:04:05+01:00"},
      {"Europe/Paris", At(kSummer), "2006-07-01T14:00:00+02:00", "2006-07-01T14:00:00+02:00"},
      {"America/New_York", At(kWinter, 10), "2006-01-02T10:04:05.00000001-05:00",
       "2006-01-02T10:04:05-05:00"},
      {"Asia/Kolkata", At(kWinter), "2006-01-02T20:34:05+05:30", "2006-01-02T20:34:05+05:30"},
      // Crossing midnight and the year in local time.
      {"Asia/Kolkata", At(1136053800), "2006-01-01T00:00:00+05:30", "2006-01-01T00:00:00+05:30"},
  };
  for (const auto& c : cases) {
    Use(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano) << c.tz;
    EXPECT_EQ(FormatRFC3339(c.t), c.plain) << c.tz;
    // The utc flag ignores the zone.
    EXPECT_EQ(FormatRFC3339(c.t, true).back(), 'Z') << c.tz;
  }
}

}  // namespace
}  // namespace base
