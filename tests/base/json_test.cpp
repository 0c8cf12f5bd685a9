/*
 * Fixes the exact JSON text for strings, floating-point numbers and whole documents. The writer
 * tests make the same calls on a compact and an indented writer, so that only the layout may
 * differ between the results. Raw input must come out as if the writer had produced it itself, and
 * timestamps are checked under two time zones.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "time_zone.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "base/text.h"

namespace base {
namespace {

// ---- strings

TEST(JSONStringTest, Escapes) {
  // Beyond what JSON demands, <, > and & are escaped, and so are U+2028 and U+2029, while "/" and
  // 0x7f pass unchanged. The control-character row gives its length because it begins with a NUL.
  // The bytes ed a0 80 encode a surrogate, which UTF-8 forbids, so each of the three is replaced
  // on its own. A genuine U+FFFD in the input is copied as it is, not written as an escape.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"caf\u00e9 \u20ac \U0001f600 \uFFFD", "\"caf\u00e9 \u20ac \U0001f600 \uFFFD\""},
      // Each byte that does not begin a valid sequence becomes U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc3(\u00e9", "\"\\ufffd(\u00e9\""},
  };
  for (const auto& c : cases) {
    // Quote keeps invalid bytes readable in the failure message.
    EXPECT_EQ(JSONString(c.in), c.want) << Quote(c.in);
  }
}

// ---- floats

TEST(JSONFloatTest, GoForms) {
  // Digits are the shortest that still identify the double, so 999999999999999868928 becomes
  // sixteen nines and five zeros. Exponent form starts below 1e-6 and at 1e21, without zero
  // padding: 1e-7, not 1e-07. JSON has no NaN or infinity, so these become null.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {1e6, "1000000"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-10, "-1e-10"},
      {1.23e-100, "1.23e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.2345e21, "-1.2345e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONFloat(c.in), c.want);
  }
}

// Whatever the form, the text reads back to the same double.
TEST(JSONFloatTest, ReadsBackExactly) {
  // The fixed seed makes each run test the same values, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; i++) {
    // Random bits, rather than random numbers from a range, spread the samples over all exponents
    // and both signs.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Non-finite patterns are written as null and have no number to read back.
    if (!std::isfinite(v)) continue;
    std::string text = JSONFloat(v);
    double back = std::strtod(text.c_str(), nullptr);
    // Compares bytes because == would accept 0 for -0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

// ---- writer

// One record with every kind of value, empty containers and nesting.
void WriteSample(JSONWriter& w) {
  // Every call returns the writer, so calls can be chained, and the writer places commas and
  // colons itself. The largest uint64_t is included because it fits neither int64_t nor, exactly,
  // a double.
  w.BeginObject();
  w.Key("a").Int(-1);
  w.Key("b").BeginArray().Int(1).Uint(std::numeric_limits<uint64_t>::max()).EndArray();
  w.Key("c").BeginObject().EndObject();
  w.Key("d").BeginArray().EndArray();
  w.Key("e").String("x<y");
  w.Key("f").Bool(true).Key("g").Bool(false).Key("h").Null();
  w.Key("i").Float(0.5);
  // Keys need escaping just as values do. The array mixes a filled object, an empty object and an
  // empty array to test the separators between containers.
  w.Key("<k>").BeginArray().BeginObject().Key("z").Float(1e-7).EndObject().BeginObject().EndObject()
      .BeginArray().EndArray().EndArray();
  w.EndObject();
}

TEST(JSONWriterTest, Compact) {
  JSONWriter w;
  WriteSample(w);
  EXPECT_EQ(w.str(),
            R"({"a":-1,"b":[1,18446744073709551615],"c":{},"d":[],"e":"x\u003cy","f":true,)"
            R"("g":false,"h":null,"i":0.5,"\u003ck\u003e":[{"z":1e-7},{},[]]})");
}

// Empty containers stay on one line as {} or [], even when nested.
TEST(JSONWriterTest, IndentedWithTab) {
  JSONWriter w("\t");
  WriteSample(w);
  EXPECT_EQ(w.str(),
            "{\n"
            "\t\"a\": -1,\n"
            "\t\"b\": [\n"
            "\t\t1,\n"
            "\t\t18446744073709551615\n"
            "\t],\n"
            "\t\"c\": {},\n"
            "\t\"d\": [],\n"
            "\t\"e\": \"x\\u003cy\",\n"
            "\t\"f\": true,\n"
            "\t\"g\": false,\n"
            "\t\"h\": null,\n"
            "\t\"i\": 0.5,\n"
            "\t\"\\u003ck\\u003e\": [\n"
            "\t\t{\n"
            "\t\t\t\"z\": 1e-7\n"
            "\t\t},\n"
            "\t\t{},\n"
            "\t\t[]\n"
            "\t]\n"
            "}");
}

// The prefix comes before the indentation: the number at depth two starts with ">" and then two
// steps of two spaces.
TEST(JSONWriterTest, PrefixStartsEveryLineButTheFirst) {
  JSONWriter w("  ", ">");
  w.BeginObject().Key("a").BeginArray().Int(1).EndArray().EndObject();
  EXPECT_EQ(w.str(), "{\n>  \"a\": [\n>    1\n>  ]\n>}");
}

TEST(JSONWriterTest, TopLevelValues) {
  struct Case {
    // A plain function pointer is enough since the lambdas capture nothing, and it lets one case
    // drive both writers.
    void (*write)(JSONWriter&);
    const char* compact;
    const char* indented;
  } cases[] = {
      {[](JSONWriter& w) { w.BeginArray().EndArray(); }, "[]", "[]"},
      {[](JSONWriter& w) { w.BeginObject().EndObject(); }, "{}", "{}"},
      {[](JSONWriter& w) { w.Int(7); }, "7", "7"},
      {[](JSONWriter& w) { w.String("s"); }, R"("s")", R"("s")"},
      {[](JSONWriter& w) { w.BeginArray().String("a").Null().EndArray(); }, R"(["a",null])",
       "[\n\t\"a\",\n\tnull\n]"},
  };
  for (const auto& c : cases) {
    JSONWriter compact;
    c.write(compact);
    EXPECT_EQ(compact.str(), c.compact);
    JSONWriter indented("\t");
    c.write(indented);
    EXPECT_EQ(indented.str(), c.indented);
  }
}

// Raw values are laid out like values of the writer's own.
TEST(JSONWriterTest, RawIsNormalisedAndReindented) {
  const char* raw = R"( { "x" : [1, 2.5e-7, {}, [ ]], "y":"a, b: [<]", "q":"\"}\\", "t":true,
                         "n" : null, "u":"\u0041", "s":"line)" "\xE2\x80\xA8" R"(" } )";
  JSONWriter compact;
  compact.BeginObject().Key("raw").Raw(raw).Key("after").Int(1).EndObject();
  EXPECT_EQ(compact.str(),
            R"({"raw":{"x":[1,2.5e-7,{},[]],"y":"a, b: [\u003c]","q":"\"}\\","t":true,)"
            R"("n":null,"u":"\u0041","s":"line\u2028"},"after":1})");

  JSONWriter indented("\t");
  // Nested raw lines start from the writer's current depth, so the members of "raw" get two tabs.
  indented.BeginObject().Key("raw").Raw(raw).Key("after").Int(1).EndObject();
  EXPECT_EQ(indented.str(),
            "{\n"
            "\t\"raw\": {\n"
            "\t\t\"x\": [\n"
            "\t\t\t1,\n"
            "\t\t\t2.5e-7,\n"
            "\t\t\t{},\n"
            "\t\t\t[]\n"
            "\t\t],\n"
            "\t\t\"y\": \"a, b: [\\u003c]\",\n"
            "\t\t\"q\": \"\\\"}\\\\\",\n"
            "\t\t\"t\": true,\n"
            "\t\t\"n\": null,\n"
            "\t\t\"u\": \"\\u0041\",\n"
            "\t\t\"s\": \"line\\u2028\"\n"
            "\t},\n"
            "\t\"after\": 1\n"
            "}");
}

TEST(JSONWriterTest, RawInArraysAndEdgeCases) {
  // Raw text without a value still fills its slot, with null, so the array keeps four elements.
  JSONWriter w("\t");
  w.BeginArray().Raw("[1,2]").Raw("").Raw(" 3 ").Raw("{}").EndArray();
  EXPECT_EQ(w.str(), "[\n\t[\n\t\t1,\n\t\t2\n\t],\n\tnull,\n\t3,\n\t{}\n]");

  // A stray closing bracket cannot close the caller's container, and one
  // left open is closed at the end of the raw text.
  JSONWriter c;
  // "1]" contributes just 1, and "[2" is completed to [2] before the next call, so 3 lands in the
  // outer array.
  c.BeginArray().Raw("1]").Raw("[2").Int(3).EndArray();
  EXPECT_EQ(c.str(), "[1,[2],3]");
}

using JSONTimeTest = testsupport::TimeZoneTest;

TEST_F(JSONTimeTest, TimeIsQuotedLocalRFC3339Nano) {
  // 2006-01-02T15:04:05.25Z
  auto t = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(1136214245) + std::chrono::milliseconds(250)));
  Use("UTC");
  EXPECT_EQ(JSONWriter().Time(t).str(), R"("2006-01-02T15:04:05.25Z")");
  Use("Europe/Paris");
  JSONWriter w("\t");
  w.BeginObject().Key("date").Time(t).EndObject();
  EXPECT_EQ(w.str(), "{\n\t\"date\": \"2006-01-02T16:04:05.25+01:00\"\n}");
}

}  // namespace
}  // namespace base
