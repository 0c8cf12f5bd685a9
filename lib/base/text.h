// Text helpers with the exact forms of the program's messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// A double-quoted literal with backslash escapes, as %q prints it:
// printable UTF-8 stays as it is, \a \b \f \n \r \t \v \\ \" use their short
// forms, other control bytes \x00, invalid UTF-8 bytes \xff, non-printable
// runes \u00ad / \U0001f000.
std::string Quote(std::string_view s);

// A text from the network as a log line may show it: printable ASCII of at
// most max bytes as it is, anything else quoted (Quote) after its first max
// bytes, with "..." when it was cut.
std::string Shown(std::string_view s, std::size_t max);

// True when every byte is printable ASCII other than space, '"' and '\\'.
bool IsPlainToken(std::string_view s);

// U+FFFD, the rune that stands for an invalid UTF-8 sequence.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first UTF-8 rune of s and stores its length in bytes in
// *width. An invalid, overlong, surrogate or truncated sequence gives
// kRuneError with width 1 (one bad byte at a time); an empty s gives
// kRuneError with width 0.
char32_t DecodeRune(std::string_view s, size_t* width);

// ASCII case changes and comparison (protocol words, header names).
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// s without the ASCII white space (space, \t, \n, \r, \v, \f) at its ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
