/*
 * Expands a template in one pass from left to right, copying literal text to the output and
 * replacing each action between double braces. Inserted values are not scanned again, so braces
 * inside a value stay plain text. Errors carry the line of the opening braces, counted only when
 * an error is reported.
 */
#include "str/template.h"

#include <algorithm>
#include <cctype>

#include "base/error.h"
#include "base/text.h"

namespace str {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isName(std::string_view s) {
  // The cast matters: the character functions are undefined for negative char values.
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

base::Result<std::string> ExpandTemplate(std::string_view text, const std::string& name,
                                         const std::map<std::string, std::string>& vars, std::size_t maxSize) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  auto lineAt = [&](std::size_t at) { return 1 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'); };
  for (;;) {
    auto open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return base::Errorf("template: %s:%ld: unclosed action", name.c_str(), static_cast<long>(lineAt(open)));
    }
    std::string_view action = text.substr(open + 2, close - open - 2);
    // The literal text must be in out before the left trim, which works by removing characters
    // from the end of out. It can thus also remove white space that ended an inserted value.
    out.append(text.substr(pos, open - pos));
    // "{{- " and " -}}" eat the white space next to the action.
    if (action.size() >= 2 && action[0] == '-' && isSpace(action[1])) {
      while (!out.empty() && isSpace(out.back())) out.pop_back();
      action.remove_prefix(1);
    }
    bool trimAfter = false;
    if (action.size() >= 2 && action.back() == '-' && isSpace(action[action.size() - 2])) {
      trimAfter = true;
      action.remove_suffix(1);
    }
    action = base::TrimSpace(action);
    pos = close + 2;
    if (action.size() >= 4 && action.substr(0, 2) == "/*" && action.substr(action.size() - 2) == "*/") {
      // a comment
    } else if (action.size() > 1 && action[0] == '.' && isName(action.substr(1))) {
      auto v = vars.find(std::string(action.substr(1)));
      if (v != vars.end()) {
        // The min keeps the subtraction from wrapping round when out is already longer than
        // maxSize. With maxSize 10 and 7 bytes in out, a value of 3 bytes fits and one of 4 is
        // refused.
        if (v->second.size() > maxSize - std::min(maxSize, out.size())) {
          return base::Errorf("template: %s:%ld: the expansion is longer than %zu bytes", name.c_str(),
                              static_cast<long>(lineAt(open)), maxSize);
        }
        out += v->second;
      }
    } else {
      return base::Errorf("template: %s:%ld: unsupported action {{%s}}", name.c_str(),
                          static_cast<long>(lineAt(open)), std::string(action).c_str());
    }
    if (trimAfter) {
      while (pos < text.size() && isSpace(text[pos])) pos++;
    }
  }
}

}  // namespace str
