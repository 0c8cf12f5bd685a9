// A JSON writer whose bytes match the program's documented report format:
// members in the order written, Go-compatible string escapes (<, >, & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd),
// shortest round-trip floats (exponent form below 1e-6 and from 1e21),
// compact or indented with one indent unit per level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace base {

class JSONWriter {
 public:
  // indent empty: compact ({"a":1,"b":[1,2]}); otherwise one indent per
  // level, "key": value with one space, empty objects and arrays as {} / [].
  explicit JSONWriter(std::string indent = {}, std::string prefix = {});

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);

  JSONWriter& String(std::string_view s);
  JSONWriter& Int(int64_t v);
  JSONWriter& Uint(uint64_t v);
  JSONWriter& Float(double v);  // NaN and infinities are written as null
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  JSONWriter& Time(WallClock::time_point t);  // RFC 3339 with nanoseconds, quoted
  // An already encoded JSON value (compact); re-indented when indenting.
  JSONWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  bool indented() const;
  void beginKey();  // the separator and line break before a member's key
  void endKey();    // the colon after it

  std::string out_;
  std::string indent_;
  std::string prefix_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends s as a quoted JSON string with the escapes above.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);
// The float text of the writer: 1, 1.5, 1e-7, 1e+21, -0.
std::string JSONFloat(double v);

}  // namespace base
