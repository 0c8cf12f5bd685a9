/*
 * Checks the logger, its hooks, its writers and the console formatter by comparing what they
 * produce with expected text. The logger tests mostly run on a fixture whose logger ends in an
 * in-memory recorder, so a test sees both the level and the finished line; the layout tests call
 * the formatter directly and need no output. The global level and the exit function are shared by
 * the whole process: the fixture restores the level after each of its tests, while a test that
 * replaces the exit function sets it again itself.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace base::log {
namespace {

// Records every write with the level it came with (-1 for plain Write).
class RecordingWriter : public LevelWriter {
 public:
  // Goes through WriteLevel so that both kinds of write share one record and one failure switch;
  // only the level kPlain tells them apart afterwards.
  Result<std::size_t> Write(std::string_view data) override { return WriteLevel(kPlain, data); }
  Result<std::size_t> WriteLevel(Level level, std::string_view data) override {
    // Recorded before the failure check, so a test can tell a writer that failed from one that was
    // never reached. The text is copied because the view need not outlive the call.
    writes.emplace_back(level, std::string(data));
    if (fail) return NewError("disk full");
    return data.size();
  }
  static constexpr Level kPlain = static_cast<Level>(-1);
  std::vector<std::pair<Level, std::string>> writes;
  bool fail = false;
};

// Gives each test a fresh recorder and a logger on top of it. The global threshold is opened to
// Trace, so an event is dropped only by a level the test itself sets.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old level has to be read before it is overwritten; TearDown puts it back even when an
    // ASSERT ends the test early.
    saved_ = GlobalLevel();
    SetGlobalLevel(Level::Trace);
  }
  void TearDown() override { SetGlobalLevel(saved_); }

  std::shared_ptr<RecordingWriter> rec_ = std::make_shared<RecordingWriter>();
  // Must stay below rec_: members are initialised in the order of their declaration, and this one
  // takes the recorder's pointer.
  Logger logger_{rec_};

 private:
  Level saved_;
};

TEST_F(LogTest, EncodesFieldsInOrderAfterLevelAndContext) {
  auto job = logger_.With("job", "#1.1").With("jobid", 7);
  // One field of each kind, with values at the edges: the largest 64-bit unsigned number must not
  // turn negative, 1500500 microseconds come out as 1500.5 milliseconds, angle brackets are
  // escaped, and the empty Error() leaves no field at all.
  job.Info()
      .Str("url", "http://h/<x>")
      .Int("n", -3)
      .Uint("u", 18446744073709551615ull)
      .Float("f", 1.5)
      .Bool("ok", true)
      .Dur("took", std::chrono::microseconds(1500500))
      .Err(NewError("boom"))
      .Err(Error())
      .RawJSON("raw", R"({"a":[1,2]})")
      .Strs("list", {"a", "b c"})
      .Msgf("done %d of %s", 2, "3");
  ASSERT_EQ(rec_->writes.size(), 1u);
  EXPECT_EQ(rec_->writes[0].first, Level::Info);
  EXPECT_EQ(rec_->writes[0].second,
            R"({"level":"info","job":"#1.1","jobid":7,"url":"http://h/\u003cx\u003e","n":-3,)"
            R"("u":18446744073709551615,"f":1.5,"ok":true,"took":1500.5,"error":"boom",)"
            R"("raw":{"a":[1,2]},"list":["a","b c"],"message":"done 2 of 3"})"
            "\n");

  // The parent logger keeps its own context.
  logger_.Log().Float("nan", std::nan("")).Float("inf", -INFINITY).Send();
  // An event from Log() carries no level, so its line has no "level" key either. JSON has no
  // number for NaN or infinity, which is why both are expected as strings.
  EXPECT_EQ(rec_->writes[1].first, Level::NoLevel);
  EXPECT_EQ(rec_->writes[1].second, "{\"nan\":\"NaN\",\"inf\":\"-Inf\"}\n");
}

// Builds its field from the level and message it is handed, so the finished line shows both the
// place where hooks run and what they were given. The counter shows whether they ran at all.
class AddField : public Hook {
 public:
  void Run(Event& e, Level level, std::string_view message) override {
    ++runs;
    e.Str("hook", std::string(LevelName(level)) + "/" + std::string(message));
  }
  int runs = 0;
};

TEST_F(LogTest, TimeThenHookFieldsThenMessage) {
  auto hook = std::make_shared<AddField>();
  // Rounded down to the second because the line carries whole seconds. The clock may tick between
  // this reading and the write: with 10:20:30 here, the line may say 10:20:30 or 10:20:31, and
  // both are accepted below.
  auto before = std::chrono::floor<std::chrono::seconds>(WallClock::now());
  logger_.WithTimestamp().WithHook(hook).Warn().Str("k", "v").Msg("m");
  ASSERT_EQ(rec_->writes.size(), 1u);
  const std::string& line = rec_->writes[0].second;
  // The time follows the event's own field "k" although WithTimestamp was called earlier: it is
  // added when the event is sent, not when it is begun.
  std::string prefix = R"({"level":"warn","k":"v","time":")";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix);
  std::string suffix = R"(","hook":"warn/m","message":"m"})"
                       "\n";
  // The sizes are unsigned, so without this check the subtractions below would wrap around on a
  // line that is too short.
  ASSERT_GT(line.size(), prefix.size() + suffix.size());
  EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
  std::string time = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  // RFC 3339 in seconds of the moment of writing.
  EXPECT_TRUE(time == FormatRFC3339(before) || time == FormatRFC3339(before + std::chrono::seconds(1))) << time;
}

TEST_F(LogTest, LevelThresholds) {
  struct Case {
    Level logger, global, event;
    bool written;
  };
  // An event has to pass the logger's level and the global one. With the logger at Error and the
  // global level at Trace, Warn is dropped and Fatal written. NoLevel passes even a global Panic,
  // but Disabled on the logger stops it too.
  const Case cases[] = {
      {Level::Trace, Level::Warn, Level::Info, false},    {Level::Trace, Level::Warn, Level::Warn, true},
      {Level::Error, Level::Trace, Level::Warn, false},   {Level::Error, Level::Trace, Level::Fatal, true},
      {Level::Trace, Level::Panic, Level::NoLevel, true}, {Level::Disabled, Level::Trace, Level::NoLevel, false},
      {Level::Trace, Level::Disabled, Level::Error, false}, {Level::Trace, Level::Trace, Level::Disabled, false},
      {Level::Trace, Level::Debug, Level::Trace, false},
  };
  SetExitFunc([](int) {});  // the fatal case must not end the test
  for (const auto& c : cases) {
    rec_->writes.clear();
    SetGlobalLevel(c.global);
    auto l = logger_.AtLevel(c.logger);
    // Enabled has to give the same answer as the write itself, since callers may use it to skip
    // preparing an event.
    EXPECT_EQ(l.Enabled(c.event), c.written);
    l.WithLevel(c.event).Msg("x");
    EXPECT_EQ(rec_->writes.size(), c.written ? 1u : 0u)
        << LevelName(c.logger) << " " << LevelName(c.global) << " " << LevelName(c.event);
  }
  SetExitFunc(nullptr);
  EXPECT_FALSE(Logger::Nop().Enabled(Level::Panic));
  EXPECT_EQ(Logger::Nop().GetLevel(), Level::Disabled);
}

// An error whose message counts how often it is asked for.
class CountingError : public ErrorImpl {
 public:
  std::string Message() const override {
    ++calls;
    return "counted";
  }
  // Mutable because Message() is const and still has to count its calls.
  mutable int calls = 0;
};

TEST_F(LogTest, DisabledEventComputesNothing) {
  auto impl = std::make_shared<CountingError>();
  auto hook = std::make_shared<AddField>();
  auto l = logger_.AtLevel(Level::Warn).WithHook(hook).WithTimestamp();
  // Debug lies below the logger's Warn, so this event is disabled from the start; the calls
  // chained on it must still be valid and do nothing.
  auto e = l.Debug();
  EXPECT_FALSE(e.Enabled());
  e.Err(Error(impl)).Str("a", "b").Msgf("%s", "never");
  EXPECT_EQ(impl->calls, 0);
  EXPECT_EQ(hook->runs, 0);
  EXPECT_TRUE(rec_->writes.empty());

  // The counterpart on an enabled level: it shows that the counters do move, and that the message
  // is asked for exactly once per event.
  l.Error().Err(Error(impl)).Send();
  EXPECT_EQ(impl->calls, 1);
  EXPECT_EQ(hook->runs, 1);
  EXPECT_EQ(rec_->writes.size(), 1u);
}

// At namespace scope so that the exit function below can set it without capturing anything. The
// value -1 stands for "not called".
int gExitStatus = -1;

TEST_F(LogTest, FatalWritesThenExitsWithOne) {
  gExitStatus = -1;
  auto previous = SetExitFunc([](int status) { gExitStatus = status; });
  auto e = logger_.Fatal();
  e.Str("k", "v");
  // Creating the event and adding fields must not exit yet; otherwise the line would be lost
  // before Msg writes it.
  EXPECT_EQ(gExitStatus, -1);
  e.Msg("bye");
  EXPECT_EQ(gExitStatus, 1);
  ASSERT_EQ(rec_->writes.size(), 1u);
  EXPECT_EQ(rec_->writes[0].second, "{\"level\":\"fatal\",\"k\":\"v\",\"message\":\"bye\"}\n");

  // A fatal event ends the process even where it is not written.
  gExitStatus = -1;
  Logger::Nop().Fatal().Msgf("%d", 1);
  EXPECT_EQ(gExitStatus, 1);
  SetExitFunc(previous);
}

TEST_F(LogTest, ConcurrentEventsNeverInterleave) {
  // StringWriter has no lock of its own: the logger's output serialises.
  StringWriter sink;
  // The sink stays on this test's stack and is only lent to the logger, so it is declared first
  // and outlives it.
  Logger l(AdaptWriter(Unowned(sink)));
  constexpr int kThreads = 8, kEvents = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes its own t while the threads
    // are already running.
    threads.emplace_back([&, t] {
      auto tl = l.With("thread", t);
      for (int i = 0; i < kEvents; ++i) tl.Info().Int("i", i).Str("pad", std::string(100, 'x')).Msg("tick");
    });
  }
  // The sink is read without a lock, so all the writers must have ended before its text is looked
  // at.
  for (auto& th : threads) th.join();
  const std::string& all = sink.str();
  std::string pad(100, 'x');
  int lines = 0;
  // Cuts the output at each newline and checks the head and the tail of every piece, which a torn
  // line would fail. The count of 8 * 500 = 4000 then catches lost or extra lines.
  for (std::size_t pos = 0; pos < all.size();) {
    auto end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(pos, end - pos);
    EXPECT_EQ(line.rfind("{\"level\":\"info\",\"thread\":", 0), 0u) << line;
    EXPECT_NE(line.find(",\"pad\":\"" + pad + "\",\"message\":\"tick\"}"), std::string::npos) << line;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kEvents);
}

TEST(FilteredWriterTest, ThresholdAndExact) {
  struct Case {
    Level level;
    bool exact;
    Level event;
    bool passes;
  };
  // Without exact, the filter passes its own level and those above it, NoLevel included. With
  // exact it passes its own level alone: at Info, both Warn and NoLevel are dropped.
  const Case cases[] = {
      {Level::Info, false, Level::Debug, false}, {Level::Info, false, Level::Info, true},
      {Level::Info, false, Level::Error, true},  {Level::Info, false, Level::NoLevel, true},
      {Level::Info, true, Level::Info, true},    {Level::Info, true, Level::Warn, false},
      {Level::Info, true, Level::Debug, false},  {Level::Info, true, Level::NoLevel, false},
      {Level::Warn, false, Level::Trace, false},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<RecordingWriter>();
    rec->fail = true;  // a dropped event must not reach the failing writer
    FilteredWriter f(rec, c.level, c.exact);
    auto r = f.WriteLevel(c.event, "event\n");
    EXPECT_EQ(rec->writes.size(), c.passes ? 1u : 0u) << LevelName(c.event);
    // The inner writer fails on purpose, so success here means that it was not called.
    EXPECT_EQ(r.ok(), !c.passes);
    if (r.ok()) {
      // A dropped event reports its full length, the 6 bytes of "event\n", so the caller does not
      // take it for a short write.
      EXPECT_EQ(*r, 6u);
    }
    // A write without a level always passes.
    rec->fail = false;
    EXPECT_TRUE(f.Write("plain").ok());
    // The plain write has to arrive as a plain write, not as one with some level filled in.
    EXPECT_EQ(rec->writes.back().first, RecordingWriter::kPlain);
  }
}

TEST(MultiLevelWriterTest, WritesToAllAndReportsFirstError) {
  auto a = std::make_shared<RecordingWriter>(), b = std::make_shared<RecordingWriter>();
  // The failing writer comes first in the list, so the checks on the second show that one failure
  // does not stop the others.
  a->fail = true;
  MultiLevelWriter m({a, b});
  auto r = m.WriteLevel(Level::Warn, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "disk full");
  ASSERT_EQ(b->writes.size(), 1u);
  EXPECT_EQ(b->writes[0].first, Level::Warn);
  a->fail = false;
  // The result is the length of the text, 2, and not the sum over both writers.
  EXPECT_EQ(*m.Write("yz"), 2u);
  EXPECT_EQ(b->writes[1].first, RecordingWriter::kPlain);
}

TEST(ConsoleTest, ColorizeAndStripLevel) {
  // Text stays bare when colour is off or the code is 0; otherwise it is wrapped even when empty.
  EXPECT_EQ(colorize("v", 31, false), "\x1b[31mv\x1b[0m");
  EXPECT_EQ(colorize("v", 31, true), "v");
  EXPECT_EQ(colorize("v", 0, false), "v");
  EXPECT_EQ(colorize("", 90, false), "\x1b[90m\x1b[0m");

  // The fallback tag is the first three characters in upper case, or fewer if the name is shorter.
  // Digits count as characters: "Wa1rn" gives "WA1".
  EXPECT_EQ(stripLevel(""), "???");
  EXPECT_EQ(stripLevel("x"), "X");
  EXPECT_EQ(stripLevel("ab"), "AB");
  EXPECT_EQ(stripLevel("verbose"), "VER");
  EXPECT_EQ(stripLevel("Wa1rn"), "WA1");
}

// The terminal sequences for bold, cyan, red and reset, from which the expected coloured lines are
// put together.
constexpr const char* kB = "\x1b[1m";
constexpr const char* kC = "\x1b[36m";
constexpr const char* kR = "\x1b[31m";
constexpr const char* k0 = "\x1b[0m";

std::string S(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

TEST(ConsoleTest, Layout) {
  struct Case {
    const char* event;
    ConsoleOptions opts;
    std::string want;
  };
  const ConsoleOptions color{.noColor = false, .showLevel = true}, plain{.noColor = true, .showLevel = true},
      nolevel{.noColor = false, .showLevel = false};
  // In colour, the message is bold for info, warn, error and fatal, and bare for trace, debug, an
  // unknown level or none. The value of "error" is wrapped twice, in red and in bold, hence the
  // two resets after it.
  const Case cases[] = {
      {R"({"level":"info","message":"hello"})", color, S({"\x1b[32mINF", k0, " ", kB, "hello", k0, "\n"})},
      {R"({"level":"info","message":"hello"})", plain, "INF hello\n"},
      {R"({"level":"info","message":"hello"})", nolevel, S({kB, "hello", k0, "\n"})},
      {R"({"level":"trace","message":"t"})", color, S({"\x1b[34mTRC", k0, " t\n"})},
      {R"({"level":"debug","message":"d"})", color, "DBG d\n"},
      {R"({"level":"warn","message":"w"})", color, S({"\x1b[33mWRN", k0, " ", kB, "w", k0, "\n"})},
      {R"({"level":"error","message":"e"})", plain, "ERR e\n"},
      {R"({"level":"fatal","message":"f"})", color, S({kR, "FTL", k0, " ", kB, "f", k0, "\n"})},
      {R"({"level":"panic","message":"p"})", plain, "PNC p\n"},
      {R"({"message":"no level"})", color, "??? no level\n"},
      {R"({"message":"no level"})", nolevel, "no level\n"},
      {R"({"level":"verbose","message":"v"})", color, "VER v\n"},
      {R"({"level":"","message":"v"})", plain, "??? v\n"},
      {R"({"level":"warn","job":"#1.2","jobid":4,"message":"running"})", plain,
       "#1.2 | WRN running jobid=4 |\n"},
      {R"({"level":"warn","job":"s1","message":"m"})", nolevel, S({"s1 | ", kB, "m", k0, "\n"})},
      // Fields: name order with error first; quoting only where needed.
      {R"({"level":"info","zeta":"a b","alpha":"plain","error":"x failed","n":-1.5e3,"b":true,)"
       R"("o":{"k":[1,"v"]},"q":"say \"hi\"","nul":null,"e":"","message":"m"})",
       plain,
       "INF m error=\"x failed\" alpha=plain | b=true | e= | n=-1.5e3 | nul=null | o={\"k\":[1,\"v\"]} | "
       "q=\"say \\\"hi\\\"\" | zeta=\"a b\" |\n"},
      {R"({"level":"error","error":"boom","a":"1","message":"m"})", color,
       S({kR, "ERR", k0, " ", kB, "m", k0, " ", kC, "error=", k0, kR, kB, "boom", k0, k0, " ", kC, "a=", k0, "1 |\n"})},
      // Control and non-ASCII text is quoted with escapes.
      {R"({"message":"m","t":"tab\there","u":"caf\u00e9"})", plain, "??? m t=\"tab\\there\" | u=\"café\" |\n"},
      // No message and no level shown: the fields alone.
      {R"({"level":"debug","a":1})", nolevel, S({kC, "a=", k0, "1 |\n"})},
      {R"({"level":"debug","message":"","a":1})", ConsoleOptions{.noColor = true}, "a=1 |\n"},
      // The caller is a part of its own, before the message.
      {R"({"level":"info","caller":"x.go:3","message":"m"})", plain, "INF x.go:3 m\n"},
      // Without a time part "time" is not shown at all.
      {R"({"level":"info","time":"2024-03-05T10:20:30Z","message":"m"})", plain, "INF m\n"},
      {R"({})", plain, "???\n"},
  };
  for (const auto& c : cases) {
    // Format returns the line instead of writing it, so no output is needed here.
    ConsoleWriter w(nullptr, c.opts);
    auto got = w.Format(c.event);
    ASSERT_TRUE(got.ok()) << c.event << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.event;
    if (c.opts.noColor) {
      EXPECT_EQ(got->find('\x1b'), std::string::npos) << c.event;
    }
  }
}

// The expected clock depends on the zone of the machine that runs the test, so it is computed from
// the same moment instead of being written down.
std::string localClock(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

TEST(ConsoleTest, TimeInLocalZone) {
  const std::time_t t = 1709634030;  // 2024-03-05T10:20:30Z
  ConsoleWriter color(nullptr, {.noColor = false, .showLevel = true, .showTime = true});
  ConsoleWriter plain(nullptr, {.noColor = true, .showLevel = false, .showTime = true});
  EXPECT_EQ(*color.Format(R"({"level":"debug","time":"2024-03-05T10:20:30Z","message":"m"})"),
            "\x1b[90m" + localClock(t) + "\x1b[0m DBG m\n");
  // Offsets are applied before the conversion to local time: 12:20:30.25 at +02:00 is 10:20:30
  // UTC, the moment t, and the fraction is dropped. In the next case 07:50:30 at -02:30 leads to
  // the same moment.
  EXPECT_EQ(*plain.Format(R"({"time":"2024-03-05T12:20:30.25+02:00","job":"j","message":"m"})"),
            localClock(t) + " j | m\n");
  EXPECT_EQ(*plain.Format(R"({"time":"2024-03-05T07:50:30-02:30"})"), localClock(t) + "\n");
  // A time the formatter cannot read is shown as it came; no time, nothing.
  EXPECT_EQ(*plain.Format(R"({"time":"yesterday","message":"m"})"), "yesterday m\n");
  EXPECT_EQ(*plain.Format(R"({"message":"m"})"), "m\n");
}

TEST(ConsoleTest, WritesOneLinePerEventAndRejectsNonObjects) {
  StringWriter out;
  ConsoleWriter w(Unowned(out), {.noColor = true, .showLevel = true});
  Logger l(std::make_shared<ConsoleWriter>(Unowned(out), ConsoleOptions{.noColor = true, .showLevel = true}));
  // The event does carry a time, but showTime is not set, so the console line leaves it out.
  l.WithTimestamp().With("job", "c1").Info().Str("proto", "h2").Msg("final");
  EXPECT_EQ(out.str(), "c1 | INF final proto=h2 |\n");

  out.clear();
  // Empty text, an array, a missing value, a missing colon, an open string, a trailing comma and
  // plain words must all be refused, and none may leave a partial line in the output.
  for (const char* bad : {"", "[1]", "{\"a\":}", "{\"a\" 1}", "{\"a\":\"x", "{\"a\":1,}", "not json"}) {
    auto r = w.Write(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message().rfind("cannot decode event: ", 0), 0u);
    }
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(LogTest, LineInfoIsRelativeToBase) {
  const std::string file = "tests/base/log_test.cpp";
  struct Case {
    std::string base;
    std::string wantFile;
  };
  // A trailing slash makes no difference, and ".." inside the base is resolved first. From
  // lib/base the path climbs two folders, giving "../../tests/base/log_test.cpp".
  const Case cases[] = {
      {TARVIK_SOURCE_DIR, file},
      {std::string(TARVIK_SOURCE_DIR) + "/", file},
      {std::string(TARVIK_SOURCE_DIR) + "/tests/base/../base", "log_test.cpp"},
      {std::string(TARVIK_SOURCE_DIR) + "/lib/base", "../../" + file},
      {"relative/dir", std::string(TARVIK_SOURCE_DIR) + "/" + file},  // no relative form
  };
  for (const auto& c : cases) {
    rec_->writes.clear();
    auto l = logger_.WithHook(std::make_shared<LineInfoHook>(c.base, 3));
    // Names the line directly below, where the event is sent; the two lines have to stay next to
    // each other.
    int line = __LINE__ + 1;
    l.Debug().Msg("here");
    ASSERT_EQ(rec_->writes.size(), 1u);
    EXPECT_EQ(rec_->writes[0].second,
              "{\"level\":\"debug\",\"line\":\"" + c.wantFile + ":" + std::to_string(line) + "\",\"message\":\"here\"}\n")
        << c.base;
  }

  // From this file, ".." is the tests folder.
  auto hook = NewLineInfoHook("..");
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->base, std::string(TARVIK_SOURCE_DIR) + "/tests");
  EXPECT_EQ(hook->skip, 3);
  // The folder is resolved from the one that holds this source file, so two steps up from
  // tests/base is the source root, without a trailing slash.
  EXPECT_EQ(NewLineInfoHook("../..")->base, TARVIK_SOURCE_DIR);
}

TEST(LevelTest, NamesRoundTrip) {
  // Walks the levels by number from 0 to Disabled, so a level added in that range needs a name
  // that ParseLevel reads back.
  for (int i = 0; i <= static_cast<int>(Level::Disabled); ++i) {
    auto l = static_cast<Level>(i);
    auto back = ParseLevel(LevelName(l));
    ASSERT_TRUE(back.ok()) << i;
    EXPECT_EQ(*back, l);
  }
  EXPECT_EQ(LevelName(Level::NoLevel), "");
  EXPECT_FALSE(ParseLevel("loud").ok());
}

}  // namespace
}  // namespace base::log
