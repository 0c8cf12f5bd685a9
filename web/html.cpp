/*
 * Splits a page into tokens in one forward pass and writes tokens back as a page. Tokenize looks
 * for the next "<", hands the text before it to addText, and lets parseTag try a tag there; after
 * the start tag of a raw text element, rawTextEnd decides how far the content reaches. Since each
 * token keeps its source bytes in raw, Render copies those and builds a tag from name and attrs
 * only when rewritten is set. Code that changes a tag's name or attributes must therefore set that
 * flag, as Remove does.
 */
#include "web/html.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace web::html {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void appendUTF8(std::string& out, uint32_t cp) {
  // Zero, surrogates and values past U+10FFFF have no valid character here, so they become the
  // replacement character U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives 0xE2, 0x82, 0xAC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Attribute values with the entities a URL or a word may hold decoded;
// anything else stays as written.
std::string decodeEntities(std::string_view v) {
  static constexpr std::pair<std::string_view, char> named[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '&') {
      out += v[i];
      continue;
    }
    std::string_view rest = v.substr(i + 1);
    bool done = false;
    for (auto [name, c] : named) {
      if (rest.starts_with(name)) {
        out += c;
        // i stands on the "&", so adding the name's length lands on the ";" and the loop's own
        // step passes it: for "&amp;" i goes from 0 to 4.
        i += name.size();
        done = true;
        break;
      }
    }
    if (!done && rest.starts_with("#")) {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t j = hex ? 2 : 1;
      uint32_t cp = 0;
      size_t digits = 0;
      // Eight digits at most keep cp within 32 bits, as FFFFFFFF just fits. With a ninth digit the
      // ";" is not found where it must be, and the reference stays as written.
      for (; j < rest.size() && digits < 8; ++j, ++digits) {
        char c = lower(rest[j]);
        int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (digits > 0 && j < rest.size() && rest[j] == ';') {
        appendUTF8(out, cp);
        // For "&#65;" j ends at 3, the ";" within rest, so i moves from 0 to 4 and "A" is
        // appended.
        i += j + 1;
        done = true;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

// The tag that starts at s[pos] == '<' into t; the position after its '>',
// or npos when the text there is no complete tag.
size_t parseTag(std::string_view s, size_t pos, Token& t) {
  size_t i = pos + 1;
  t.kind = Token::StartTag;
  if (i < s.size() && s[i] == '/') {
    t.kind = Token::EndTag;
    ++i;
  }
  // A name has to start with a letter, which keeps the "<" of "a < b" or "1<2" as text.
  if (i >= s.size() || !isAlpha(s[i])) return std::string_view::npos;
  size_t nameStart = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  t.name = base::ToLower(s.substr(nameStart, i - nameStart));
  for (;;) {
    while (i < s.size() && (isSpace(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return std::string_view::npos;
    if (s[i] == '>') {
      t.selfClosing = s[i - 1] == '/';
      t.raw = std::string(s.substr(pos, i + 1 - pos));
      return i + 1;
    }
    size_t a = i++;  // a first '=' belongs to the name
    while (i < s.size() && !isSpace(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    Attr attr{base::ToLower(s.substr(a, i - a)), {}};
    // j looks past spaces for a "=", so "a = b" is one attribute with a value. Without a "=", i
    // stays behind the name and the attribute gets an empty value.
    size_t j = i;
    while (j < s.size() && isSpace(s[j])) ++j;
    if (j < s.size() && s[j] == '=') {
      i = j + 1;
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i >= s.size()) return std::string_view::npos;
      if (s[i] == '"' || s[i] == '\'') {
        size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        attr.value = decodeEntities(s.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        size_t v = i;
        while (i < s.size() && !isSpace(s[i]) && s[i] != '>') ++i;
        attr.value = decodeEntities(s.substr(v, i - v));
      }
    }
    // The first of several attributes with the same name wins. Attributes of an end tag are parsed
    // to find its ">" but not kept.
    if (t.kind == Token::StartTag && !t.Find(attr.name)) t.attrs.push_back(std::move(attr));
  }
}

// Where the end tag of a raw text element begins ("</script" followed by a
// space, "/" or ">"), or the end of the text.
size_t rawTextEnd(std::string_view s, size_t from, std::string_view name) {
  for (size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    size_t after = i + 2 + name.size();
    // Later matches would have even less room for the name, so the search can stop.
    if (after > s.size()) break;
    if (base::ToLower(s.substr(i + 2, name.size())) != name) continue;
    // The character after the name is checked so that "</scripts>" does not end a script.
    if (after == s.size() || isSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return s.size();
}

bool isRawText(std::string_view name) {
  return name == "script" || name == "style" || name == "title" || name == "textarea";
}

void addText(std::vector<Token>& out, std::string_view text) {
  if (text.empty()) return;
  // Adjacent text grows the last token, unless that one is marked rewritten, as the content of a
  // raw text element is.
  if (!out.empty() && out.back().kind == Token::Text && !out.back().rewritten) {
    out.back().raw += text;
    return;
  }
  Token t;
  t.raw = std::string(text);
  out.push_back(std::move(t));
}

}  // namespace

const Attr* Token::Find(std::string_view attr) const {
  for (const auto& a : attrs) {
    if (a.name == attr) return &a;
  }
  return nullptr;
}

void Token::Remove(std::string_view attr) {
  // Erasing moves or destroys elements of attrs, so pointers obtained from Find must not be used
  // afterwards.
  std::erase_if(attrs, [&](const Attr& a) { return a.name == attr; });
  rewritten = true;
}

std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) {
      addText(out, s.substr(pos));
      break;
    }
    addText(out, s.substr(pos, lt - pos));
    std::string_view rest = s.substr(lt);
    if (rest.starts_with("<!--") || rest.starts_with("<!") || rest.starts_with("<?")) {
      bool comment = rest.starts_with("<!--");
      size_t end = comment ? s.find("-->", lt + 4) : s.find('>', lt + 2);
      // A comment or declaration that never closes takes the rest of the page.
      end = end == std::string_view::npos ? s.size() : end + (comment ? 3 : 1);
      Token t;
      t.kind = Token::Comment;
      t.raw = std::string(s.substr(lt, end - lt));
      out.push_back(std::move(t));
      pos = end;
      continue;
    }
    Token t;
    size_t end = parseTag(s, lt, t);
    if (end == std::string_view::npos) {
      // A "<" that starts no tag becomes text and scanning resumes right behind it; addText then
      // joins the pieces, so "a < b" ends up as one token.
      addText(out, "<");
      pos = lt + 1;
      continue;
    }
    bool raw = t.kind == Token::StartTag && isRawText(t.name);
    // The name is copied because t is moved into the list before rawTextEnd needs it.
    std::string name = t.name;
    out.push_back(std::move(t));
    pos = end;
    if (raw) {
      size_t close = rawTextEnd(s, pos, name);
      Token text;
      text.raw = std::string(s.substr(pos, close - pos));
      text.rewritten = true;  // never merged with the text after the element
      out.push_back(std::move(text));
      pos = close;
    }
  }
  return out;
}

std::string Render(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!t.rewritten || t.kind == Token::Text || t.kind == Token::Comment) {
      out += t.raw;
      continue;
    }
    out += t.kind == Token::EndTag ? "</" : "<";
    out += t.name;
    for (const auto& a : t.attrs) {
      out += ' ';
      out += a.name;
      out += "=\"";
      for (char c : a.value) {
        if (c == '&') {
          // Inside double quotes only "&" and the quote itself need escaping; decodeEntities turns
          // both forms back into the same characters.
          out += "&amp;";
        } else if (c == '"') {
          out += "&#34;";
        } else {
          out += c;
        }
      }
      out += '"';
    }
    // selfClosing is not consulted, so a rewritten "<br/>" comes out as "<br>".
    out += '>';
  }
  return out;
}

}  // namespace web::html
