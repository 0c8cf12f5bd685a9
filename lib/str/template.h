// The {{.name}} substitution of command files and presets.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace str {

// Replaces every {{.name}} (spaces allowed inside the braces, "{{-" and
// "-}}" trim the white space before and after) by vars[name], a name not in
// vars by empty text; {{/* comments */}} vanish. Any other action, or "{{"
// without "}}", is a syntax error naming the template and the line:
// "template: NAME:LINE: unclosed action". A result that would grow past
// maxSize bytes is an error too (a short text may name a long value many
// times).
base::Result<std::string> ExpandTemplate(std::string_view text, const std::string& name,
                                         const std::map<std::string, std::string>& vars,
                                         std::size_t maxSize = std::string::npos);

}  // namespace str
