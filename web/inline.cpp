/*
 * Replaces references to scripts and style sheets in a page with the text they point to.
 * InlineFromString tokenizes the page, lets Inline edit the token list in place and renders the
 * result; Inline fetches each source through readURI, from the given file set or over HTTP, and
 * wraps it with rawTextSafe. The first source that fails ends the work, and InlineFromString then
 * returns no page, though a caller of Inline itself is left with a partly changed list.
 */
#include "web/inline.h"

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "web/uri.h"

namespace web {

namespace {

// Text for the inside of a raw text element: an end tag in it ("</script"
// in a string of the script) would close the element early, so its "/"
// is escaped, which means the same in script strings and regular
// expressions and in style sheet strings.
std::string rawTextSafe(std::string_view text, std::string_view element) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\n';
  for (size_t i = 0; i < text.size(); ++i) {
    // The two-character test comes first because it proves that i + 2 is within the text; substr
    // would throw beyond the end. A script's "</script>" becomes "<\/script>".
    if (text.substr(i, 2) == "</" && base::EqualFold(text.substr(i + 2, element.size()), element)) {
      out += "<\\/";
      ++i;
      continue;
    }
    out += text[i];
  }
  out += '\n';
  return out;
}

html::Token textToken(std::string text) {
  html::Token t;
  t.raw = std::move(text);
  t.rewritten = true;
  return t;
}

}  // namespace

base::Result<std::string> StaticFS::ReadFile(std::string_view name) const {
  auto f = Find(name);
  if (!f) return base::Errorf("open %.*s: file does not exist", static_cast<int>(name.size()), name.data());
  return std::string(*f);
}

std::string RemoveImports(std::string_view script) {
  std::string out;
  size_t pos = 0;
  while (pos < script.size()) {
    size_t nl = script.find('\n', pos);
    std::string_view line = script.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? script.size() : nl + 1;
    std::string_view t = base::TrimSpace(line);
    if (t.size() > 7 && t.starts_with("import ") && t.ends_with(";")) continue;
    out += line;
    out += '\n';
  }
  return out;
}

base::Result<std::string> readURI(const std::string& uri, const StaticFS& fs) {
  if (!HasScheme(uri)) return fs.ReadFile(uri);
  auto r = Get(uri);
  if (!r) return r.error();
  if (r->status != 200) {
    return base::Errorf("GET %s returned : %s (%d)", uri.c_str(), r->reason.c_str(), r->status);
  }
  return std::move(r->body);
}

base::Error Inline(std::vector<html::Token>& tokens, const StaticFS& fs, bool includeRemote) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    html::Token& t = tokens[i];
    if (t.kind != html::Token::StartTag) continue;
    if (t.name == "script") {
      const html::Attr* src = t.Find("src");
      if (!src) continue;
      auto url = boost::urls::parse_uri_reference(src->value);
      if (!url) return base::Errorf("parse %s: %s", src->value.c_str(), url.error().message().c_str());
      if (url->has_authority() && !url->host().empty() && !includeRemote) continue;
      auto text = readURI(src->value, fs);
      if (!text) return text.error();
      const html::Attr* ri = t.Find("removeimports");
      if (ri && ri->value == "true") *text = RemoveImports(*text);
      // src and ri point into the attributes that Remove changes, so both are used before this
      // step.
      t.Remove("src");
      // The tokenizer gives every script element one text token.
      if (i + 1 < tokens.size() && tokens[i + 1].kind == html::Token::Text) {
        tokens[i + 1] = textToken(rawTextSafe(*text, "script"));
      } else {
        // An insertion can move the whole list and leave t dangling, so every change to t comes
        // before it.
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, textToken(rawTextSafe(*text, "script")));
      }
      ++i;
    } else if (t.name == "link") {
      const html::Attr* rel = t.Find("rel");
      const html::Attr* href = t.Find("href");
      if (!rel || rel->value != "stylesheet" || !href) continue;
      auto css = readURI(href->value, fs);
      if (!css) return css.error();
      t.name = "style";
      // Clearing destroys what rel and href point to, which is why the style sheet is read first.
      t.attrs.clear();
      t.rewritten = true;
      html::Token end;
      end.kind = html::Token::EndTag;
      end.name = "style";
      end.rewritten = true;
      auto at = tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1;
      at = tokens.insert(at, textToken(rawTextSafe(*css, "style")));
      // A link has no end tag of its own, so the list gains a text token and an end tag behind the
      // new start tag.
      tokens.insert(at + 1, std::move(end));
      // Steps over the two inserted tokens, so the loop continues with what followed the link.
      i += 2;
    }
  }
  return {};
}

base::Result<std::string> InlineFromString(std::string_view page, const StaticFS& fs, bool includeRemote) {
  auto tokens = html::Tokenize(page);
  if (base::Error e = Inline(tokens, fs, includeRemote)) return base::Wrapf(e, "inline html failed:%w");
  return html::Render(tokens);
}

}  // namespace web
