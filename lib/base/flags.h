// Command-line options in the manner of Go's flag package: one or two
// leading dashes, "-name=value" or "-name value", booleans without a value
// or with =true/=false, parsing stops at the first non-option or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/writer.h"

namespace base::flags {

// Returned by Parse after -h or -help printed the usage.
extern const Error ErrHelp;  // "flag: help requested"

// One option's value: parses and prints itself.
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // The kind shown in the usage ("string", "int", "duration", "" for bool).
  virtual std::string Kind() const = 0;
  virtual bool IsBool() const { return false; }
  // The text of the kind's zero value; a default equal to it is not shown.
  virtual std::string ZeroText() const = 0;
  // Whether the default is shown quoted (texts are).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string defValue;  // the value's text when it was defined
  bool set = false;      // given on the command line
};

// A positional argument, as the synopsis line shows it.
struct Arg {
  std::string name;     // "url", "hostname[:port]"
  std::string keyword;  // the option that may give it instead ("url": "[-url] url"), or none
  std::string help;     // lines shown under the synopsis line
};

// The usage of a command beyond its option list. The text reads
//   Usage of <name>:   <name> [options] <args>
//   <the help of each argument><the keywords that can be left out><notes>
//   \n<title>:\n<body>               (each section)
//   \nAvailable options:\n<the option list><tail>
// A program's usage (program) has its synopsis indented on a line of its
// own between blank lines, and a blank line under the options title.
struct Synopsis {
  std::string options = "[options]";  // the options in the synopsis line; empty: not shown
  std::vector<Arg> args;              // in the order of the command line
  std::string notes;
  std::vector<std::pair<std::string, std::string>> sections;  // titles and bodies
  std::string optionsTitle = "Available options:";  // empty: the list follows the notes at once
  std::string tail = "\n";
  bool program = false;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name, Writer* output = nullptr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void IntVar(int* p, std::string name, int def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void UintVar(unsigned* p, std::string name, unsigned def, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def, std::string usage);
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses options from args; the arguments left (the first non-option on)
  // are in Args(). Errors are printed with the usage on the output first.
  Error Parse(std::span<const std::string> args);
  const std::vector<std::string>& Args() const { return args_; }

  // The usage printed on -h and on errors: without a synopsis "Usage of
  // %s:\n" followed by the option list.
  void SetSynopsis(Synopsis synopsis) { synopsis_ = std::move(synopsis); }
  void SetOutput(Writer* w) { output_ = w; }
  Writer& Output() const { return output_ ? *output_ : Stderr(); }
  const std::string& Name() const { return name_; }

  // The option list in name order, as PrintDefaults writes it.
  std::string Defaults() const;
  void PrintDefaults() const;
  // The usage text, and its printing on the output.
  std::string UsageText() const;
  void Usage() const;

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const;
  // Sets an option as if given on the command line.
  Error Set(std::string_view name, std::string_view value);

 private:
  Error failf(Error err);
  // One option from args_[0]; false when option parsing is over.
  Result<bool> parseOne();

  std::string name_;
  Writer* output_;
  std::optional<Synopsis> synopsis_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace base::flags
