/*
 * Tests the command-line option parser by its three visible effects: the bound variables, the
 * arguments left over, and the text written to its output. Parse returns an error that is false on
 * success, so the checks read ASSERT_FALSE for a good line. Each parsing case builds new objects,
 * because parsed values and captured output would otherwise carry over into the next case.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace {

using base::flags::FlagSet;
using namespace std::chrono_literals;

// One option of each tested type, all registered in the constructor. Registration stores the
// default in the variable: s starts out empty and d at zero, yet an empty command line is expected
// to leave "def" and 1s.
struct Fixture {
  // Declared ahead of fs, which is given its address, so that the writer is constructed first and
  // destroyed last.
  base::StringWriter out;
  FlagSet fs{"test", &out};
  bool b = false;
  std::string s;
  int64_t i = 0;
  unsigned u = 0;
  base::Duration d{};
  Fixture() {
    fs.BoolVar(&b, "b", false, "a bool");
    fs.StringVar(&s, "s", "def", "a string");
    fs.Int64Var(&i, "i", 0, "an int");
    fs.UintVar(&u, "u", 0, "a uint");
    fs.DurationVar(&d, "d", 1s, "a duration");
  }
};

TEST(Flags, ParsesFormsAndStopsAtFirstNonOption) {
  // Only the first "=" splits name from value, so --s=a=b stores "a=b". A bool takes a value only
  // through "=", which is why -b never consumes the word after it. "--" ends the options and is
  // dropped, while a lone "-" also ends them but stays in the remaining arguments. Integers accept
  // a base prefix: 0x10 is 16.
  struct Case {
    std::vector<std::string> args;
    bool b;
    std::string s;
    int64_t i;
    base::Duration d;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "def", 0, 1s, {}},
      {{"-b", "-s", "x", "get"}, true, "x", 0, 1s, {"get"}},
      {{"--b=false", "--s=a=b", "-i=-12", "rest", "-b"}, false, "a=b", -12, 1s, {"rest", "-b"}},
      {{"-d", "1.5s", "-i", "0x10"}, false, "def", 16, 1500ms, {}},
      {{"-b", "--", "-s", "x"}, true, "def", 0, 1s, {"-s", "x"}},
      {{"-", "-b"}, false, "def", 0, 1s, {"-", "-b"}},
      {{"-s", "-b"}, false, "-b", 0, 1s, {}},  // a value may begin with a dash
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.fs.Parse(c.args)) << f.out.str();
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.i, c.i);
    EXPECT_EQ(f.d, c.d);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(Flags, ErrorsPrintMessageThenUsage) {
  // A number too large for its type is told apart from text that is no number, and -1 for an
  // unsigned option counts as the latter. The duration "10" fails because it has no unit.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-i", "abc"}, "invalid value \"abc\" for flag -i: parse error"},
      {{"-i", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -i: value out of range"},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-d", "10"}, "invalid value \"10\" for flag -d: parse error"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    base::Error e = f.fs.Parse(c.args);
    ASSERT_TRUE(e) << c.err;
    EXPECT_EQ(e.Message(), c.err);
    // Compares the whole output, so an extra or repeated line fails the case as well.
    EXPECT_EQ(f.out.str(), c.err + "\nUsage of test:\n" + f.fs.Defaults());
  }
}

// The fixture registers neither h nor help, so these names are built in. The caller still gets an
// error, ErrHelp, but its message is left out of the output.
TEST(Flags, HelpPrintsUsageOnly) {
  for (std::string h : {"-h", "-help", "--help"}) {
    Fixture f;
    base::Error e = f.fs.Parse(std::vector<std::string>{h});
    EXPECT_TRUE(base::IsError(e, base::flags::ErrHelp)) << h;
    EXPECT_EQ(e.Message(), "flag: help requested");
    EXPECT_EQ(f.out.str(), "Usage of test:\n" + f.fs.Defaults());
  }
}

// The usage text generated from a synopsis, around the option list.
TEST(Flags, SynopsisLayout) {
  using base::flags::Synopsis;
  const std::string list = "  -b\ta bool\n";
  // Fields not named in a case keep their defaults, such as "[options]" and the "Available
  // options:" title. An argument with a keyword shows it in brackets before its name, and the
  // sentence about keywords adapts to their number: one is put in parentheses, while three are
  // joined with commas and "and". The program form puts the command on a line of its own.
  struct Case {
    Synopsis synopsis;
    std::string text;
  } cases[] = {
      {{}, "Usage of cmd:   cmd [options]\n\nAvailable options:\n" + list + "\n"},
      {{.options = "", .args = {{.name = "file"}}, .optionsTitle = ""}, "Usage of cmd:   cmd file\n" + list + "\n"},
      {{.args = {{.name = "url", .keyword = "url"}}, .notes = "note\n"},
       "Usage of cmd:   cmd [options] [-url] url\n(keyword '-url' can be ommmited)\nnote\n\nAvailable options:\n" +
           list + "\n"},
      {{.args = {{.name = "a", .keyword = "x", .help = "a is\n"}, {.name = "b"}, {.name = "c", .keyword = "y", .help = "c is\n"},
                 {.name = "d", .keyword = "z"}},
        .tail = ""},
       "Usage of cmd:   cmd [options] [-x] a b [-y] c [-z] d\na is\nc is\nkeywords '-x', '-y' and '-z' can be ommmited\n"
       "\nAvailable options:\n" +
           list},
      {{.args = {{.name = "n"}}, .sections = {{"One", "  1\n"}, {"Two", "  2\n"}}, .tail = "\nend\n"},
       "Usage of cmd:   cmd [options] n\n\nOne:\n  1\n\nTwo:\n  2\n\nAvailable options:\n" + list + "\nend\n"},
      {{.options = "[global options]", .args = {{.name = "<command>"}}, .sections = {{"Commands", "  c\n"}},
        .optionsTitle = "Global options:", .tail = "", .program = true},
       "Usage of cmd:\n\n  cmd [global options] <command>\n\nCommands:\n  c\n\nGlobal options:\n\n" + list},
  };
  for (auto& c : cases) {
    base::StringWriter out;
    FlagSet fs("cmd", &out);
    bool b = false;
    fs.BoolVar(&b, "b", false, "a bool");
    // Has to come before UsageText and Parse, since both build their text from the synopsis.
    fs.SetSynopsis(c.synopsis);
    EXPECT_EQ(fs.UsageText(), c.text);
    // Errors print their message, then the same text.
    ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-x"}));
    EXPECT_EQ(out.str(), "flag provided but not defined: -x\n" + c.text);
  }
}

// Options are listed by name, not in order of registration: "text" is registered second but
// printed fifth. A word in backquotes names the value, as with streams, and otherwise the type
// does. Zero defaults such as 0s are not shown, and string defaults are quoted. Each further line
// of help is indented like the first.
TEST(Flags, DefaultsLayout) {
  base::StringWriter out;
  FlagSet fs("x", &out);
  bool b;
  std::string s1, s2;
  int n;
  base::Duration d1, d2;
  fs.BoolVar(&b, "6", false, "use IPv6 only");
  fs.StringVar(&s1, "text", "-", "output stats as text (use - for stdout)");
  fs.StringVar(&s2, "log", "", "log file");
  fs.IntVar(&n, "n", 1, "number of `streams`\nsecond line");
  fs.DurationVar(&d1, "tick", 1s, "progress rate");
  fs.DurationVar(&d2, "pre", 0s, "wait before");
  EXPECT_EQ(fs.Defaults(),
            "  -6\tuse IPv6 only\n"
            "  -log string\n    \tlog file\n"
            "  -n streams\n    \tnumber of streams\n    \tsecond line (default 1)\n"
            "  -pre duration\n    \twait before\n"
            "  -text string\n    \toutput stats as text (use - for stdout) (default \"-\")\n"
            "  -tick duration\n    \tprogress rate (default 1s)\n");
}

// Tells an option that was given from one that merely holds its default, which comparing values
// cannot do.
TEST(Flags, IsSetTracksCommandLine) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse(std::vector<std::string>{"-s", "def"}));
  EXPECT_TRUE(f.fs.IsSet("s"));  // given, even with the default value
  EXPECT_FALSE(f.fs.IsSet("b"));
}

}  // namespace
