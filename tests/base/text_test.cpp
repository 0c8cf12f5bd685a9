/*
 * Checks, table by table, how text is quoted in Go's style, how one rune is decoded from UTF-8,
 * and which strings can be shown without quotes. The decoding and token tests print their inputs
 * through Quote when they fail, so a fault in quoting also garbles their messages; look at the
 * quoting test first.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(QuoteTest, GoForms) {
  struct Case {
    // A std::string and not a char pointer, because one input begins with a zero byte and needs
    // its explicit length of 3.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string("\x00\x04\x1f", 3), R"("\x00\x04\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Printable runes stay as they are, combining marks and emoji too.
      {"\u263a caf\u00e9 \u20ac e\u0301 \U0001f600 \U0001f000", "\"\u263a caf\u00e9 \u20ac e\u0301 \U0001f600 \U0001f000\""},
      {"\uFFFD", "\"\uFFFD\""},
      // Spaces other than U+0020 and format characters are not printable.
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad", R"("\u00ad")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u2028", R"("\u2028")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      // Invalid UTF-8: one \x per bad byte.
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\x80\u00e9", "\"\\x80\u00e9\""},
  };
  for (const auto& c : cases) {
    // The expected form serves as the label, since it stays readable where the raw input may hold
    // control or broken bytes.
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(DecodeRuneTest, WidthsAndErrors) {
  struct Case {
    std::string in;
    char32_t rune;
    // Tells apart three results that share kRuneError: 0 for empty input, 1 for a bad byte, 3 for
    // a properly encoded U+FFFD. In "\xc3(" the width of 1 leaves the bracket to be decoded next.
    size_t width;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\u00e9x", 0xe9, 2},
      {"\u20ac", 0x20ac, 3},
      {"\U0001f600", 0x1f600, 4},
      {"\U0010ffff", 0x10ffff, 4},
      {"\uFFFD", kRuneError, 3},  // an encoded U+FFFD is valid
      {"\x80", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},
      {"\xe0\x9f\xbf", kRuneError, 1},
      {"\xed\xbf\xbf", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xf0\x9f\x98", kRuneError, 1},
      {"\xc3(", kRuneError, 1},
  };
  for (const auto& c : cases) {
    // No rune is 99 bytes wide, so a decoder that forgets to set the width is caught.
    size_t width = 99;
    EXPECT_EQ(DecodeRune(c.in, &width), c.rune) << Quote(c.in);
    EXPECT_EQ(width, c.width) << Quote(c.in);
  }
}

// Plain means visible ASCII from '!' to '~' without the double quote and the backslash; empty text
// counts as plain.
TEST(IsPlainTokenTest, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"a-b_c/d:1.5,x=y", true},
      {"!~", true},
      {"a b", false},
      {"a\"b", false},
      {"a\\b", false},
      {"\t", false},
      {"a\n", false},
      {"\x7f", false},
      {"caf\u00e9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPlainToken(c.in), c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace base
