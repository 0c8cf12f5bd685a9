// The JSON writer: Go encoding/json compatible bytes, compact or indented.
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Tells which ASCII bytes can be copied unchanged. AppendJSONString handles bytes from 0x80 on
// separately, before they could reach this test.
bool htmlSafe(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies an encoded JSON token, escaping <, >, & and U+2028/U+2029 the way
// the writer's own strings are escaped.
void appendEscapedRaw(std::string& out, std::string_view raw) {
  // start marks the beginning of the text not yet copied; it is written out in one piece when an
  // escape interrupts it, and once more at the end.
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<' || c == '>' || c == '&') {
      out.append(raw, start, i - start);
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
      start = i + 1;
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out.append(raw, start, i - start);
      out += "\\u202";
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9, so the low half of the third byte
      // is the last digit, 8 or 9.
      out += kHex[raw[i + 2] & 0xF];
      i += 2;
      start = i + 1;
    }
  }
  out.append(raw, start, raw.size() - start);
}

}  // namespace

// Appends s in quotes. Unescaped stretches are copied whole from start to i, so every branch that
// writes an escape must first flush that stretch and then move start behind the escaped bytes.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (htmlSafe(b)) {
        i++;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += char(b);
          break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control bytes, and <, >, & so that the text is safe
          // inside HTML.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    size_t width = 0;
    char32_t r = DecodeRune(s.substr(i), &width);
    // The width tells a bad byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied as it is. Only one byte is skipped, so decoding resumes at the next one.
    if (r == kRuneError && width == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // Line and paragraph separators are valid JSON but not valid
    // JavaScript string content.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out += kHex[r & 0xF];
      i += width;
      start = i;
      continue;
    }
    i += width;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

std::string JSONFloat(double v) {
  // JSON has no way to write these values as numbers.
  if (std::isnan(v) || std::isinf(v)) return "null";
  // The shortest digits that read back to v, as d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, size_t(res.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form; a two-digit negative exponent loses its leading zero
    // (1e-07 -> 1e-7) while positive ones keep their sign (1e+21).
    std::string out(sci);
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
    return out;
  }

  // Plain form from the same digits, padded with zeros: 1e20 is
  // 100000000000000000000, not the exact binary value's expansion.
  std::string out;
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const int n = int(digits.size());
  if (exp < 0) {
    // 0.00025 is 2.5e-04: the digits "25" follow "0." and three zeros.
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    // 1500 is 1.5e+03: two digits where four places are needed, so two zeros are added.
    out += digits;
    out.append(size_t(exp + 1 - n), '0');
  } else {
    // 12.5 is 1.25e+01: exp + 1 = 2 digits go before the point and the rest after it.
    out.append(digits, 0, size_t(exp + 1));
    out += '.';
    out.append(digits, size_t(exp + 1), std::string::npos);
  }
  return out;
}

JSONWriter::JSONWriter(std::string indent, std::string prefix)
    : indent_(std::move(indent)), prefix_(std::move(prefix)) {}

// A prefix without an indent is enough to break lines.
bool JSONWriter::indented() const { return !indent_.empty() || !prefix_.empty(); }

// Indents by the current depth, so the callers must push or pop the level before they call it.
void JSONWriter::newline() {
  if (!indented()) return;
  out_ += '\n';
  out_ += prefix_;
  for (size_t i = 0; i < stack_.size(); i++) out_ += indent_;
}

// Writes what separates a value from the one before. After a key there is nothing to add, since
// beginKey already wrote the comma and line break; a value outside any container gets no separator
// either.
void JSONWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
}

void JSONWriter::beginKey() {
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (!top.empty) out_ += ',';
    top.empty = false;
    newline();
  }
}

void JSONWriter::endKey() {
  out_ += ':';
  if (indented()) out_ += ' ';
  // Makes the next beforeValue keep the value on the key's line.
  afterKey_ = true;
}

// The separator belongs to the parent, so it is written before the new level is pushed. The level
// starts as empty, which gives its first member no comma.
JSONWriter& JSONWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  if (stack_.empty()) return *this;
  Level level = stack_.back();
  stack_.pop_back();
  afterKey_ = false;
  // The level is already popped, so the bracket lines up with the line that opened it. An empty
  // object stays "{}" on one line.
  if (!level.empty) newline();
  out_ += '}';
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  if (stack_.empty()) return *this;
  Level level = stack_.back();
  stack_.pop_back();
  afterKey_ = false;
  if (!level.empty) newline();
  out_ += ']';
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  beginKey();
  AppendJSONString(out_, key);
  endKey();
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  beforeValue();
  AppendJSONString(out_, s);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  beforeValue();
  // The longest 64-bit integer text has 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
  return *this;
}

JSONWriter& JSONWriter::Float(double v) {
  beforeValue();
  out_ += JSONFloat(v);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Time(WallClock::time_point t) {
  beforeValue();
  out_ += '"';
  // An RFC 3339 text holds no character that needs escaping.
  out_ += FormatRFC3339Nano(t);
  out_ += '"';
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  // The value is replayed token by token through the writer, which drops its
  // own spacing and lays it out like every other value.
  // Closing brackets never close what the caller opened, and brackets the
  // text leaves open are closed at its end.
  const size_t base = stack_.size();
  // Stays false for an empty or blank text, which is then written as null so that a preceding key
  // still gets a value.
  bool any = false;
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (isSpace(c)) {
      i++;
      continue;
    }
    any = true;
    switch (c) {
      case '{': BeginObject(); i++; continue;
      case '[': BeginArray(); i++; continue;
      case '}':
      case ']':
        // The open level decides which bracket is written, not the character read: "[1}" comes out
        // as an array.
        if (stack_.size() > base) stack_.back().object ? EndObject() : EndArray();
        i++;
        continue;
      case ',':
      // Dropped here because beforeValue, beginKey and endKey write their own.
      case ':': i++; continue;
      default: break;
    }
    size_t end = i;
    if (c == '"') {
      end = i + 1;
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      // A backslash skips two bytes, so \" does not end the string. In an unfinished string that
      // can step past the end, which the minimum corrects.
      end = std::min(end + 1, json.size());
    } else {
      // Numbers and words are taken as text and not converted, so 1.0 stays 1.0 and long numbers
      // keep their digits.
      while (end < json.size() && !isSpace(json[end]) && json[end] != ',' && json[end] != ':' &&
             json[end] != '{' && json[end] != '}' && json[end] != '[' && json[end] != ']' &&
             json[end] != '"') {
        end++;
      }
    }
    std::string_view token = json.substr(i, end - i);
    // In {"a":"b"} the first string finds afterKey_ false and is a key; endKey then sets it, so
    // the second is a value.
    bool key = c == '"' && !stack_.empty() && stack_.back().object && !afterKey_;
    if (key) {
      beginKey();
      // The token already has its quotes and escapes; AppendJSONString would escape them a second
      // time.
      appendEscapedRaw(out_, token);
      endKey();
    } else {
      beforeValue();
      appendEscapedRaw(out_, token);
    }
    i = end;
  }
  while (stack_.size() > base) stack_.back().object ? EndObject() : EndArray();
  if (!any) Null();
  return *this;
}

}  // namespace base
