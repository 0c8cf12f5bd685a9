/*
 * Turns command-line arguments into typed variables owned by the caller, and writes the usage
 * text. The typed definition methods store the default in the target and then give Var a Value
 * bound to that pointer, so the target must stay alive as long as the set uses it. Parse copies
 * the arguments and lets parseOne take options from the front until it reports the end or an
 * error; what is left is the positional arguments. Bad options go through failf, which prints the
 * message and the usage before handing the error back.
 */
#include "base/flags.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace base::flags {

const Error ErrHelp = NewError("flag: help requested");

namespace {

// These two short texts end up as the last part of the "invalid value" messages that parseOne
// builds.
const Error errParse = NewError("parse error");
const Error errRange = NewError("value out of range");

// Integer texts as Go's strconv with base 0: decimal, 0x, 0o, 0b, leading 0
// for octal, optional sign and underscores between digits.
template <class T>
Error parseInteger(std::string_view s, T* out) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // A minus sign is refused for unsigned types whatever follows, so even "-0" is a parse error
  // there.
  if (neg && !std::numeric_limits<T>::is_signed) return errParse;
  int base = 10;
  // A lone "0" stays decimal. "017" loses its first zero and is read in base 8, giving 15.
  if (t.size() > 1 && t[0] == '0') {
    // Setting bit 0x20 turns an upper-case letter into lower case, so "0X1F" works like "0x1f".
    char c = static_cast<char>(t[1] | 0x20);
    if (c == 'x') base = 16, t.remove_prefix(2);
    else if (c == 'o') base = 8, t.remove_prefix(2);
    else if (c == 'b') base = 2, t.remove_prefix(2);
    else base = 8, t.remove_prefix(1);
  }
  std::string digits;
  // Starting with true refuses an underscore before the first digit, in the same way as two in a
  // row.
  bool lastUnderscore = true;
  for (char c : t) {
    if (c == '_') {
      if (lastUnderscore) return errParse;
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    digits += c;
  }
  // Catches texts without digits, such as "", "+" and "0x", and a trailing underscore as in "1_".
  if (digits.empty() || (lastUnderscore && !t.empty())) return errParse;
  using U = unsigned long long;
  U mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // Conversion stops at the first character that is no digit of the base, so "12a" and a second
  // sign fail here. On overflow p still ends up behind the last digit, which lets the next check
  // report the range error.
  if (p != digits.data() + digits.size()) return errParse;
  if (ec == std::errc::result_out_of_range) return errRange;
  if constexpr (std::numeric_limits<T>::is_signed) {
    // The negative side reaches one further: for a 32-bit int the limit is 2147483647, or
    // 2147483648 after a minus sign. The negation below is done in unsigned arithmetic, so the
    // lowest value does not overflow.
    U limit = static_cast<U>(std::numeric_limits<T>::max()) + (neg ? 1 : 0);
    if (mag > limit) return errRange;
    *out = neg ? static_cast<T>(0 - mag) : static_cast<T>(mag);
  } else {
    if (mag > std::numeric_limits<T>::max()) return errRange;
    *out = static_cast<T>(mag);
  }
  return Error();
}

// The empty kind keeps the usage line to the bare option name, and IsBool lets parseOne accept the
// option without a value.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view s) override {
    // The match is exact: "yes" or "tRUE" is a parse error and leaves the target as it was.
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto y : yes) if (s == y) return *p_ = true, Error();
    for (auto n : no) if (s == n) return *p_ = false, Error();
    return errParse;
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Kind() const override { return ""; }
  bool IsBool() const override { return true; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view s) override { return p_->assign(s), Error(); }
  std::string String() const override { return *p_; }
  std::string Kind() const override { return "string"; }
  std::string ZeroText() const override { return ""; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

template <class T>
class IntegerValue : public Value {
 public:
  explicit IntegerValue(T* p) : p_(p) {}
  Error Set(std::string_view s) override {
    // Parsing into a local first keeps the caller's variable unchanged when the text is bad.
    T v{};
    if (Error e = parseInteger(s, &v)) return e;
    *p_ = v;
    return Error();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Kind() const override { return std::numeric_limits<T>::is_signed ? "int" : "uint"; }
  std::string ZeroText() const override { return "0"; }

 private:
  T* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Error Set(std::string_view s) override {
    // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
    std::string t(s);
    // With an empty text strtod stops where it started, which is also the end, so the check below
    // would let it pass as 0.
    if (t.empty()) return errParse;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
    // would be mistaken for a new one.
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return errParse;
    if (errno == ERANGE) return errRange;
    *p_ = v;
    return Error();
  }
  std::string String() const override {
    char buf[64];
    // Writes the shortest digits that read back to the same value. Zero becomes "0", equal to
    // ZeroText, so Defaults leaves it out.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *p_);
    return std::string(buf, p);
  }
  std::string Kind() const override { return "float"; }
  std::string ZeroText() const override { return "0"; }

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Error Set(std::string_view s) override {
    auto d = ParseDuration(s);
    // The detailed message from ParseDuration is replaced by the plain parse error, as for the
    // other kinds.
    if (!d) return errParse;
    *p_ = *d;
    return Error();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string Kind() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  Duration* p_;
};

}  // namespace

FlagSet::FlagSet(std::string name, Writer* output) : name_(std::move(name)), output_(output) {}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  Flag f;
  // The default's text is read from the target, so the target must hold its default before Var is
  // called, and this must happen before value is moved away.
  f.defValue = value->String();
  f.value = std::move(value);
  f.usage = std::move(usage);
  f.name = name;
  // Defining a name again replaces the earlier flag, including its set mark.
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Var(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  Var(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}
void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) {
  *p = def;
  Var(std::make_unique<IntegerValue<int>>(p), std::move(name), std::move(usage));
}
void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Var(std::make_unique<IntegerValue<int64_t>>(p), std::move(name), std::move(usage));
}
void FlagSet::UintVar(unsigned* p, std::string name, unsigned def, std::string usage) {
  *p = def;
  Var(std::make_unique<IntegerValue<unsigned>>(p), std::move(name), std::move(usage));
}
void FlagSet::Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage) {
  *p = def;
  Var(std::make_unique<IntegerValue<uint64_t>>(p), std::move(name), std::move(usage));
}
void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  *p = def;
  Var(std::make_unique<FloatValue>(p), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
  *p = def;
  Var(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(std::string_view name) const {
  const Flag* f = Lookup(name);
  // An unknown name counts as not set.
  return f && f->set;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  // The precision bounds the output, because the name may have no terminating NUL.
  if (it == flags_.end()) return Errorf("no such flag -%.*s", int(name.size()), name.data());
  if (Error e = it->second.value->Set(value)) return e;
  // Reached only after the value was accepted, so a failed Set does not mark the flag.
  it->second.set = true;
  return Error();
}

namespace {

// The kind word of the usage line: a `quoted` word in the help text wins.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  // "listen on `addr`" gives the kind "addr" and the help "listen on addr". Without a closing
  // backquote the text stays whole and the value's own kind is used.
  const std::string& u = f.usage;
  auto open = u.find('`');
  if (open != std::string::npos) {
    auto close = u.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = u.substr(open + 1, close - open - 1);
      std::string usage = u.substr(0, open) + name + u.substr(close + 1);
      return {name, usage};
    }
  }
  return {f.value->Kind(), u};
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Moving on by the length of the new text matters because Defaults replaces a newline with text
  // that itself contains one; searching from the same place would never end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    auto [kind, usage] = unquoteUsage(f);
    if (!kind.empty()) b += " " + kind;
    // Single-letter options without a kind keep the help on the same line.
    if (b.size() <= 4) {
      // "  -v" is exactly 4 characters, while "  -n int" is 8 and puts its help on the next line.
      b += "\t";
    } else {
      b += "\n    \t";
    }
    // Further lines of a help text get the same indent as its first line.
    replaceAll(usage, "\n", "\n    \t");
    b += usage;
    if (f.defValue != f.value->ZeroText()) {
      b += f.value->QuoteDefault() ? " (default " + Quote(f.defValue) + ")"
                                   : " (default " + f.defValue + ")";
    }
    out += b + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { (void)Output().Write(Defaults()); }

namespace {

// "(keyword '-url' can be ommmited)", "keywords '-url' and '-size' can be
// ommmited": the options whose argument may stand alone.
std::string keywordNote(const std::vector<Arg>& args) {
  std::vector<std::string> words;
  for (const auto& a : args) {
    if (!a.keyword.empty()) words.push_back("'-" + a.keyword + "'");
  }
  if (words.empty()) return "";
  if (words.size() == 1) return "(keyword " + words.front() + " can be ommmited)\n";
  std::string list = words.front();
  // Adds the words between the first and the last, so three options read "'-a', '-b' and '-c'".
  for (size_t i = 1; i + 1 < words.size(); ++i) list += ", " + words[i];
  return "keywords " + list + " and " + words.back() + " can be ommmited\n";
}

}  // namespace

std::string FlagSet::UsageText() const {
  if (!synopsis_) return (name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n") + Defaults();
  const Synopsis& s = *synopsis_;
  std::string line = name_;
  if (!s.options.empty()) line += " " + s.options;
  for (const auto& a : s.args) line += a.keyword.empty() ? " " + a.name : " [-" + a.keyword + "] " + a.name;
  std::string u = "Usage of " + name_ + ":" + (s.program ? "\n\n  " : "   ") + line + "\n";
  for (const auto& a : s.args) u += a.help;
  u += keywordNote(s.args) + s.notes;
  for (const auto& [title, body] : s.sections) u += "\n" + title + ":\n" + body;
  if (!s.optionsTitle.empty()) u += "\n" + s.optionsTitle + (s.program ? "\n\n" : "\n");
  return u + Defaults() + s.tail;
}

void FlagSet::Usage() const { (void)Output().Write(UsageText()); }

// Returns the error it was given, so parseOne can print and return in one statement.
Error FlagSet::failf(Error err) {
  (void)Output().Write(err.Message() + "\n");
  Usage();
  return err;
}

// Takes one option, with its value if it has one, from the front of args_. True means an option
// was stored and Parse should go on.
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string& s = args_.front();
  // A lone "-" is no option: it ends the parsing and stays in args_ as an argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  // A copy is needed because s refers to the first element of args_, which the erase below
  // overwrites or destroys.
  std::string name = s.substr(minuses);
  // Refuses "---x" and "-=v". The argument has not been removed yet, so it is still first in args_
  // after this error.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return failf(Errorf("bad flag syntax: %s", s.c_str()));
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first equals sign: "-a=b=c" sets a to "b=c", and "-a=" gives an empty value that
  // still counts as given.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked after the lookup, so a set may define its own -h or -help.
    if (name == "help" || name == "h") {
      Usage();
      return ErrHelp;
    }
    return failf(Errorf("flag provided but not defined: -%s", name.c_str()));
  }
  Flag& f = it->second;
  // A boolean does not take the next argument: in "-v false" the option becomes true and "false"
  // ends the parsing.
  if (f.value->IsBool()) {
    if (hasValue) {
      if (Error e = f.value->Set(value)) {
        return failf(Errorf("invalid boolean value %s for -%s: %s", Quote(value).c_str(),
                            name.c_str(), e.Message().c_str()));
      }
    } else {
      (void)f.value->Set("true");
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives -5.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return failf(Errorf("flag needs an argument: -%s", name.c_str()));
    if (Error e = f.value->Set(value)) {
      return failf(Errorf("invalid value %s for flag -%s: %s", Quote(value).c_str(),
                          name.c_str(), e.Message().c_str()));
    }
  }
  f.set = true;
  return true;
}

Error FlagSet::Parse(std::span<const std::string> args) {
  // Replaces what an earlier call left over, but flags set by that call keep their values and set
  // marks.
  args_.assign(args.begin(), args.end());
  for (;;) {
    auto more = parseOne();
    // An empty Result carries the error, ErrHelp included; the bool inside a filled one tells
    // whether to go on.
    if (!more) return more.error();
    if (!*more) return Error();
  }
}

}  // namespace base::flags
