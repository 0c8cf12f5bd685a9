/*
 * Checks four helpers: a writer that puts a separator in front of data after a long enough pause,
 * a file handle opened by path or as "-" for standard output, and two splitters that turn a line
 * into strings. The fixture's spacers read a clock the test advances by hand, so pauses of seconds
 * take no real time. The file tests use real descriptors, mostly in a temporary directory. The
 * splitters run through tables of input and result; ToArgv reports bad input as an error with a
 * message, while Fields answers it with an empty list.
 */
#include "str/str.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace str {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// ---- Spacer

// A spacer over a string writer whose clock the test moves by hand.
class SpacerTest : public ::testing::Test {
 protected:
  // Starts far from the epoch: a spacer that measured its first pause from a zero time point would
  // see 1000 hours and write a separator, failing the tests.
  base::Clock::time_point now_ = base::Clock::time_point{} + 1000h;
  base::StringWriter out_;
  std::vector<base::Duration> pauses_;

  Spacer::Message recordingMessage() {
    return [this](base::Duration pause) {
      pauses_.push_back(pause);
      return std::string("--\n");
    };
  }
  // The message and clock callbacks capture this fixture, so a spacer must not outlive it. Without
  // a writer the output lands in out_.
  Spacer make(bool discard, base::Duration delay, base::Writer* w = nullptr) {
    return Spacer(w ? w : &out_, discard, delay, recordingMessage(), [this] { return now_; });
  }
  void write(Spacer& s, std::string_view data) {
    auto r = s.Write(data);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The count covers the caller's data alone: writing "b\n" after a separator returns 2, not 5,
    // and discarded data is reported as fully written too.
    EXPECT_EQ(*r, data.size());
  }
};

// Each pause runs from the previous write, whether or not that one got a separator: "d" comes 1999
// ms after the last separator but 1 s after "c", and 1 s is what the callback receives.
TEST_F(SpacerTest, SeparatesWritesThatComeAfterTheDelay) {
  auto s = make(false, 1s);
  write(s, "a\n");  // the first write never gets a separator, however late
  now_ += 1500ms;
  write(s, "b\n");
  now_ += 999ms;
  write(s, "c\n");  // too soon
  now_ += 1s;
  write(s, "d\n");  // exactly the delay counts
  EXPECT_EQ(out_.str(), "a\n--\nb\nc\n--\nd\n");
  EXPECT_EQ(pauses_, (std::vector<base::Duration>{1500ms, 1s}));
}

// A dropped write still counts as a write: the first one sets the time from which the second one's
// 2 s pause is measured.
TEST_F(SpacerTest, DiscardKeepsOnlySeparators) {
  auto s = make(true, 1s);
  write(s, "dropped\n");
  now_ += 2s;
  write(s, "dropped too\n");
  EXPECT_EQ(out_.str(), "--\n");
}

TEST_F(SpacerTest, CloseMakesTheNextWriteAFirstOne) {
  auto s = make(false, 1s);
  write(s, "a");
  ASSERT_FALSE(s.Close());
  now_ += 5s;
  write(s, "b");
  now_ += 5s;
  write(s, "c");
  EXPECT_EQ(out_.str(), "ab--\nc");
}

// The 10 s before Close and the 200 ms after it never reach the callback, because "b" is a first
// write again. The one recorded pause is the 1 s between "b" and "c".
TEST_F(SpacerTest, PauseIsMeasuredFromClose) {
  auto s = make(false, 1s);
  write(s, "a");
  now_ += 10s;
  ASSERT_FALSE(s.Close());
  now_ += 200ms;
  write(s, "b");
  now_ += 1s;
  write(s, "c");
  EXPECT_EQ(pauses_, (std::vector<base::Duration>{1s}));
}

// The flag clears itself, so exactly one write fails, and it stores nothing.
class FailingWriter : public base::Writer {
 public:
  base::Result<std::size_t> Write(std::string_view data) override {
    if (failNext) {
      failNext = false;
      return base::NewError("disk full");
    }
    text += data;
    return data.size();
  }
  bool failNext = false;
  std::string text;
};

TEST_F(SpacerTest, FailedSeparatorIsReturnedAndDataSkipped) {
  FailingWriter w;
  auto s = make(false, 1s, &w);
  write(s, "a");
  now_ += 2s;
  w.failNext = true;
  // The separator goes out first and uses up the single failure. Had the spacer gone on to write
  // "b", that call would have succeeded and shown up in the text.
  auto r = s.Write("b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "disk full");
  now_ += 2s;
  write(s, "c");  // still not a first write: it gets its separator
  EXPECT_EQ(w.text, "a--\nc");
}

class ClosingWriter : public base::WriteCloser {
 public:
  base::Result<std::size_t> Write(std::string_view data) override { return data.size(); }
  base::Error Close() override {
    ++closed;
    return base::NewError("close failed");
  }
  int closed = 0;
};

// The spacer receives a plain base::Writer pointer, so it has to find out at run time that this
// one can be closed, and must pass the close error on.
TEST_F(SpacerTest, CloseClosesAClosableWriter) {
  ClosingWriter w;
  auto s = make(false, 1s, &w);
  base::Error err = s.Close();
  EXPECT_EQ(err.Message(), "close failed");
  EXPECT_EQ(w.closed, 1);
}

TEST(Spacer, PublicConstructorUsesTheSteadyClockAndNewLines) {
  base::StringWriter out;
  Spacer s(&out, false, 0s, SpacerNewLine);
  ASSERT_TRUE(s.Write("a").ok());
  ASSERT_TRUE(s.Write("b").ok());  // any pause reaches a zero delay
  EXPECT_EQ(out.str(), "a\nb");
  EXPECT_EQ(SpacerNewLine(3h), "\n");
}

// ---- SmartFile

class SmartFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/smartfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Gives an empty string for a missing file as well as for an empty one.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(SmartFileTest, CreatesTruncatesWritesAndClosesOnce) {
  auto path = dir_ / "report.txt";
  {
    // The temporary stream is flushed and closed at the end of this statement, before FileCreate
    // opens the path. Without truncation the file would end up as "new content that is longer".
    std::ofstream(path) << "old content that is longer";
  }
  auto f = FileCreate(path);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_FALSE((*f)->IsStd());
  EXPECT_FALSE((*f)->IsTerminal());
  auto n = (*f)->Write("new");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE((*f)->Sync());
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(slurp(path), "new");

  base::Error again = (*f)->Close();
  EXPECT_EQ(again.Message(), "invalid argument");
  EXPECT_TRUE(base::IsError(again, ErrInvalid));
  EXPECT_EQ(again.Code(), std::errc::invalid_argument);
  EXPECT_EQ((*f)->Write("x").error().Message(), "invalid argument");
}

TEST_F(SmartFileTest, NewFileModeFollowsTheUmask) {
  mode_t old = umask(027);
  auto f = FileCreate(dir_ / "m");
  // The umask belongs to the whole process, so it is restored before an assertion can leave the
  // test. Creation bits 0666 without 027 give the 0640 expected below.
  umask(old);
  ASSERT_TRUE(f.ok());
  struct stat st {};
  ASSERT_EQ(fstat((*f)->Fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(fcntl((*f)->Fd(), F_GETFL) & O_ACCMODE, O_RDWR);
}

TEST_F(SmartFileTest, OpenErrorNamesTheFile) {
  auto path = dir_ / "missing" / "x";
  auto f = FileCreate(path);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "open " + path.string() + ": no such file or directory");
  EXPECT_EQ(f.error().Code(), std::errc::no_such_file_or_directory);
}

TEST(SmartFile, StandardOutputIsNeverClosed) {
  auto f = FileCreate("-");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE((*f)->IsStd());
  EXPECT_EQ((*f)->Fd(), STDOUT_FILENO);
  EXPECT_FALSE((*f)->Close());
  EXPECT_FALSE((*f)->Close());
  f->reset();  // the destructor must not close it either
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
  // Whether standard output is a terminal depends on how the tests are run, so the answer is
  // compared with isatty instead of a fixed value.
  EXPECT_EQ(isatty(STDOUT_FILENO) == 1, FileCreate("-").value()->IsTerminal());
}

TEST_F(SmartFileTest, DestructorClosesAnOpenFile) {
  int fd;
  {
    auto f = FileCreate(dir_ / "d");
    ASSERT_TRUE(f.ok());
    fd = (*f)->Fd();
  }
  // F_GETFD fails on a closed descriptor. This holds as long as nothing has opened another file in
  // between, since the system hands out the lowest free number again.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// ---- ToArgv

struct ArgvCase {
  std::string_view line;
  Strings want;
};

// Quoted and bare pieces that touch form one word: in the case a" "'' b the quoted space and the
// empty quotes join the a, giving "a ", and the bare space ends the word. Empty quotes standing
// alone give an empty word. A backslash also escapes inside single quotes, unlike in a POSIX
// shell.
TEST(ToArgv, SplitsWithQuotesAndEscapes) {
  const ArgvCase cases[] = {
      {"", {}},
      {" \t ", {}},
      {R"(get -id "a b" URL)", {"get", "-id", "a b", "URL"}},
      {"  a\t\tb  ", {"a", "b"}},
      {R"(a\ b c)", {"a b", "c"}},
      {R"(\ a)", {" a"}},
      {R"(\\)", {"\\"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"('it"s' "it's")", {"it\"s", "it's"}},
      {R"("" x '')", {"", "x", ""}},
      {R"("a\"b")", {"a\"b"}},
      {R"('a\'b')", {"a'b"}},
      {R"(a" "'' b)", {"a ", "b"}},
      {"a\nb", {"a\nb"}},  // only space and tab separate
  };
  for (const auto& c : cases) {
    auto got = ToArgv(c.line);
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

// When a line ends in a backslash inside an open quote, the escape error wins. A quote of the
// other kind does not close the open one.
TEST(ToArgv, RefusesATrailingEscapeAndAnOpenQuote) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(a\)", "escape character at end string"},
      {R"(\)", "escape character at end string"},
      {R"("a\)", "escape character at end string"},
      {R"(a "b c)", "starting quote has no ending quote"},
      {R"(a 'b")", "starting quote has no ending quote"},
      {R"(")", "starting quote has no ending quote"},
  };
  for (const auto& [line, message] : cases) {
    auto got = ToArgv(line);
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_EQ(got.error().Message(), message) << line;
  }
}

// ---- Fields

struct FieldsCase {
  std::string_view text;
  Strings want;
};

// One space ends a field, then leading white space of the next is skipped, so "a" followed by four
// spaces gives "a" and one empty field, not four. A doubled quote inside a quoted field stands for
// one quote.
TEST(Fields, ReadsOneSpaceSeparatedRecord) {
  // Some literals are split before a "b" because a hex escape takes in all hex digits that follow,
  // and b is one.
  const FieldsCase cases[] = {
      {R"(server  -id s2 get -id "HTTP/1.1 1")",
       {"server", "-id", "s2", "get", "-id", "HTTP/1.1 1"}},
      {"a b", {"a", "b"}},
      {"   a", {"a"}},
      {"a ", {"a", ""}},
      {"a    ", {"a", ""}},
      {"a \t b", {"a", "b"}},  // leading white space of a field goes
      {"a\tb", {"a\tb"}},      // only the space separates
      {" ", {""}},
      {R"("")", {""}},
      {R"("a ""quoted"" word" x)", {"a \"quoted\" word", "x"}},
      {R"(x   "y")", {"x", "y"}},
      {R"("a" )", {"a", ""}},
      {"a b\nc d", {"a", "b"}},  // first line only
      {"a b\r\nc", {"a", "b"}},
      {"a\xC2\xA0\xE2\x80\x83" "b c", {"a\xC2\xA0\xE2\x80\x83" "b", "c"}},  // only leading space trims
      {"a \xC2\xA0\xE3\x80\x80" "b", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.text), c.want) << c.text;
}

// An error discards the fields already read: a b" gives no fields, not just "a". Callers cannot
// tell this from an empty first line, whereas a single space yields one empty field.
TEST(Fields, FormatErrorsGiveAnEmptyList) {
  const std::string_view cases[] = {
      "",
      "\n",
      "\nnext line",
      R"(a"b)",           // quote inside an unquoted field
      R"(a b")",          //
      R"("a"b)",          // text after the closing quote
      R"("a""" "b)",      // open quote
      R"("a)",            // no closing quote
      "\"a\nb\" c",       // a quoted field does not go on to the next line
  };
  for (auto text : cases) EXPECT_EQ(Fields(text), Strings{}) << text;
}

}  // namespace
}  // namespace str
