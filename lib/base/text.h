// Text helpers with the exact forms of the program's messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A double-quoted literal with backslash escapes, as %q prints it:
// printable UTF-8 stays as it is, \a \b \f \n \r \t \v \\ \" use their short
// forms, other control bytes \x00, invalid UTF-8 bytes \xff, non-printable
// runes \u00ad / \U0001f000.
std::string Quote(std::string_view s);

// True when every byte is printable ASCII other than space, '"' and '\\'.
bool IsPlainToken(std::string_view s);

}  // namespace base
