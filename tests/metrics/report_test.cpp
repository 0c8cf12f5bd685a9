#include "metrics/report.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/writer.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace log = base::log;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/tests/metrics/testdata/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Rec {
  std::string id;
  std::string group;  // empty: a stream of its own
  int batch = 0;
  int64_t read = 0;
  int64_t write = 0;
  base::Duration elapsed{};
  std::string command;
  bool valid = true;
  std::string error;  // empty: none
};

void add(Metrics& ms, const Rec& r) {
  Record rec;
  rec.ID = r.id;
  rec.GroupID = r.group.empty() ? r.id : r.group;
  rec.Batch = r.batch;
  rec.TotalRead = r.read;
  rec.TotalWrite = r.write;
  rec.ElapsedTime = r.elapsed;
  rec.Command = r.command;
  rec.Valid = r.valid;
  if (!r.error.empty()) rec.Error = base::NewError(r.error);
  ms.Append(Metric::Restore(rec));
}

Metrics collect(std::vector<std::string> batches, const std::vector<Rec>& recs) {
  Metrics ms;
  ms.Batches = std::move(batches);
  for (const auto& r : recs) add(ms, r);
  return ms;
}

// The collections behind the golden files.
Metrics singleStream() {
  return collect({"b0"}, {{.id = "s1", .read = 10'000'000, .elapsed = 2s, .command = "GET http://h/10M"}});
}

Metrics twoStreams() {
  return collect({"b0"}, {{.id = "s1", .read = 10'000'000, .elapsed = 2s, .command = "GET http://h/10M"},
                          {.id = "s2", .read = 5'000'000, .write = 1'500, .elapsed = 4s,
                           .command = "PUT http://h/5M"}});
}

Metrics groupOfFour() {
  Metrics ms;
  ms.Batches = {"b0"};
  base::Duration times[] = {1s, 2s, 1500ms, 500ms};
  for (int i = 0; i < 4; ++i) {
    add(ms, {.id = "#1." + std::to_string(i + 1), .group = "#1", .read = 1'000'000,
             .elapsed = times[i], .command = "GET http://h/1M"});
  }
  return ms;
}

Metrics allZero() {
  return collect({"b0"}, {{.id = "s1", .elapsed = 1s, .command = "GET http://h/0"}});
}

Metrics tooFast() {
  return collect({"b0"}, {{.id = "s1", .read = 1'000, .elapsed = 500us, .command = "GET http://h/1k"}});
}

// A failed record (listed), a valid record with an error (neither a row nor
// a group nor part of the totals), a record that never completed (ignored).
Metrics withErrors() {
  return collect({"b0"}, {{.id = "s3", .read = 7, .elapsed = 1s, .command = "GET http://x/", .valid = false,
                           .error = "dial tcp: refused"},
                          {.id = "s1", .read = 2'000'000, .elapsed = 1s, .command = "GET http://h/2M"},
                          {.id = "#5.1", .group = "#5", .read = 9'000'000, .elapsed = 9s,
                           .command = "GET http://h/9M", .error = "connection reset"},
                          {.id = "s4", .read = 3'000'000, .elapsed = 1s, .command = "GET http://h/3M",
                           .valid = false}});
}

// Three named batches; group members around a stream in the second one; the
// third has no record.
Metrics threeBatches() {
  return collect({"download", "upload", "idle"},
                 {{.id = "s1", .read = 1'000'000, .elapsed = 1s, .command = "GET http://h/1M"},
                  {.id = "#2.1", .group = "#2", .batch = 1, .write = 500'000, .elapsed = 1s,
                   .command = "PUT http://h/500k"},
                  {.id = "s2", .batch = 1, .write = 3'000'000, .elapsed = 3s, .command = "PUT http://h/3M"},
                  {.id = "#2.2", .group = "#2", .batch = 1, .write = 500'000, .elapsed = 1250ms,
                   .command = "PUT http://h/500k"}});
}

// Captures the global logger's events (debug and above) for one test.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::Global();
    savedLevel_ = log::GlobalLevel();
    log::SetGlobalLevel(log::Level::Debug);
    log::SetGlobal(log::Logger(log::AdaptWriter(log::Unowned(logs_))));
  }
  void TearDown() override {
    log::SetGlobal(saved_);
    log::SetGlobalLevel(savedLevel_);
  }
  std::string logs() const { return logs_.str(); }

  base::StringWriter logs_;
  log::Logger saved_;
  log::Level savedLevel_ = log::Level::Debug;
};

// ---------------------------------------------------------------------------
// Text form

struct TextCase {
  const char* name;
  std::function<Metrics()> make;
  bool ungroup;
  const char* golden;
};

TEST_F(ReportTest, TextReportMatchesGolden) {
  const TextCase cases[] = {
      {"single stream, no average", singleStream, false, "text_single.txt"},
      {"two streams and their average", twoStreams, false, "text_two_streams.txt"},
      {"group of four as one row", groupOfFour, false, "text_group.txt"},
      {"group of four with members", groupOfFour, true, "text_group_ungroup.txt"},
      {"ungroup without groups changes nothing", twoStreams, true, "text_two_streams.txt"},
      {"all-zero stream", allZero, false, "text_zero.txt"},
      {"under a millisecond", tooFast, false, "text_too_fast.txt"},
      {"records with errors", withErrors, false, "text_errors.txt"},
      {"named batches", threeBatches, false, "text_batches.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics ms = c.make();
    EXPECT_EQ(GenerateTextReport(&ms, c.ungroup), golden(c.golden));
  }
}

TEST_F(ReportTest, TextReportWithoutDataIsEmpty) {
  EXPECT_EQ(GenerateTextReport(nullptr, false), "");
  EXPECT_THAT(logs(), HasSubstr("\"message\":\"generating text report: no data\""));

  // Named batches but no record at all: no section either.
  Metrics empty = collect({"b0", "b1"}, {});
  EXPECT_EQ(GenerateTextReport(&empty, true), "");
  EXPECT_EQ(GenerateTextReportBatch(0, empty, false), "");
  EXPECT_EQ(GenerateTableReportBatch(80, 0, empty, false), "");
}

TEST_F(ReportTest, TextReportLogsCountsAndFailedJobs) {
  Metrics ms = withErrors();
  ms.Batches.push_back("b1");
  GenerateTextReport(&ms, false);
  std::string l = logs();
  EXPECT_THAT(l, HasSubstr("\"message\":\"generating text report for 4 metric(s) in 2 batch()\""));
  EXPECT_THAT(l, HasSubstr("\"level\":\"warn\",\"error\":\"connection reset\",\"message\":\"job #5.1 ended\""));
  // Records that are not valid are not rows, so they are not warned about.
  EXPECT_THAT(l, Not(HasSubstr("job s3 ended")));
}

TEST_F(ReportTest, BatchTextOfAnEmptyBatchHasHeaderAndNoMetrics) {
  Metrics ms = threeBatches();
  EXPECT_EQ(GenerateTextReportBatch(2, ms, true),
            " Id| Read speed| Write speed| Time| Bytes read| Bytes written|command\n"
            "no metrics to report");
  // A batch number past the names is still a batch without records.
  EXPECT_EQ(GenerateTextReportBatch(7, ms, false), GenerateTextReportBatch(2, ms, false));
}

TEST(AlignColumns, ColumnBlocks) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"one block", "a\tbb\tx\nccc\td\ty\n", "   a| bb|x\n ccc|  d|y\n"},
      // A line with fewer cells ends the deeper column's block; a line
      // without any tab ends every block, and the next block starts afresh.
      {"blocks end and restart", "a\tbbb\tc\naa\tb\nx\naaa\tb\tcc\td\n",
       "  a| bbb|c\n aa|b\nx\n aaa| b| cc|d\n"},
      {"empty cells are padded", "\t\tend\nlong\tv\t\n", "     |  |end\n long| v|\n"},
      {"code points, not bytes", "é€\tb\nab\tc\n", " é€|b\n ab|c\n"},
      {"trailing text has no line end", "a\tb\nno metrics", " a|b\nno metrics"},
      {"no tabs at all", "x\ny\n", "x\ny\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlignColumns(c.in), c.want);
  }
}

// ---------------------------------------------------------------------------
// Table form

// The arms of a box-drawing character.
struct Arms {
  bool up = false, down = false, left = false, right = false;
};

Arms armsOf(char32_t c) {
  switch (c) {
    case U'─': return {false, false, true, true};
    case U'│': return {true, true, false, false};
    case U'┌': return {false, true, false, true};
    case U'┐': return {false, true, true, false};
    case U'└': return {true, false, false, true};
    case U'┘': return {true, false, true, false};
    case U'├': return {true, true, false, true};
    case U'┤': return {true, true, true, false};
    case U'┼': return {true, true, true, true};
    case U'┬': return {false, true, true, true};
    case U'┴': return {true, false, true, true};
    default: return {};
  }
}

std::vector<std::u32string> decodeLines(const std::string& text) {
  std::vector<std::u32string> lines(1);
  std::string_view s = text;
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = base::DecodeRune(s, &w);
    s.remove_prefix(w);
    if (r == U'\n') lines.emplace_back();
    else lines.back() += r;
  }
  return lines;
}

// Every line is exactly width code points wide, the outer frame is closed
// and every box-drawing character meets its neighbours: each of its arms
// touches an arm of the neighbour on that side and no arm points at it from
// a side where it has none. The one loose end allowed is a column line that
// stops at (or starts from) a row spanning the table.
void expectFrame(const std::string& table, size_t width) {
  ASSERT_FALSE(table.empty());
  EXPECT_NE(table.back(), '\n');
  auto g = decodeLines(table);
  ASSERT_GE(g.size(), 3u);
  for (size_t r = 0; r < g.size(); ++r) {
    ASSERT_EQ(g[r].size(), width) << "line " << r << " of\n" << table;
  }
  EXPECT_EQ(g.front().front(), U'┌');
  EXPECT_EQ(g.front().back(), U'┐');
  EXPECT_EQ(g.back().front(), U'└');
  EXPECT_EQ(g.back().back(), U'┘');
  const size_t rows = g.size();
  auto at = [&](size_t r, size_t c) { return armsOf(g[r][c]); };
  auto spanning = [&](size_t r) {
    for (size_t c = 1; c + 1 < width; ++c) {
      Arms a = at(r, c);
      if (a.up || a.down || a.left || a.right) return false;
    }
    return true;
  };
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < width; ++c) {
      Arms a = at(r, c);
      std::string where = "line " + std::to_string(r) + " column " + std::to_string(c) + " of\n" + table;
      if (r == 0) {
        ASSERT_FALSE(a.up) << where;
      }
      if (r + 1 == rows) {
        ASSERT_FALSE(a.down) << where;
      }
      if (c == 0) {
        ASSERT_FALSE(a.left) << where;
      }
      if (c + 1 == width) {
        ASSERT_FALSE(a.right) << where;
      }
      if (c + 1 < width) {
        ASSERT_EQ(a.right, at(r, c + 1).left) << where;
      }
      if (r + 1 < rows) {
        bool down = a.down, up = at(r + 1, c).up;
        bool interior = c > 0 && c + 1 < width;
        bool loose = interior && ((down && g[r][c] == U'│' && spanning(r + 1)) ||
                                  (up && g[r + 1][c] == U'│' && spanning(r)));
        if (!loose) {
          ASSERT_EQ(down, up) << where;
        }
      }
    }
  }
}

// The golden files end with a line end; the table text does not.
TEST_F(ReportTest, TableMatchesGolden) {
  Metrics single = singleStream();
  EXPECT_EQ(GenerateTableReportBatch(200, 0, single, false) + "\n", golden("table_single_200.txt"));
  Metrics idle = threeBatches();
  EXPECT_EQ(GenerateTableReportBatch(200, 2, idle, false) + "\n", golden("table_no_metrics_200.txt"));
  // Narrowed to 80: the widest columns give way first, cells wrap at spaces
  // or inside long words, one-cell rows span the table.
  Metrics group = groupOfFour();
  EXPECT_EQ(GenerateTableReportBatch(80, 0, group, true) + "\n", golden("table_ungroup_80.txt"));
}

TEST_F(ReportTest, TableFitsTheWidth) {
  struct Case {
    const char* name;
    std::function<Metrics()> make;
    bool ungroup;
    int batch;
    size_t natural;  // width of the table when nothing limits it
  };
  // natural = widest cell of each column + 3 per column + 1.
  const Case cases[] = {
      {"two streams", twoStreams, false, 0, 7 + 10 + 11 + 4 + 10 + 13 + 16 + 22},
      {"group members", groupOfFour, true, 0, 7 + 10 + 11 + 4 + 10 + 13 + 19 + 22},
      {"no metrics", threeBatches, false, 2, 2 + 10 + 11 + 4 + 10 + 13 + 7 + 22},
      {"errors", withErrors, false, 0, 2 + 10 + 11 + 4 + 10 + 13 + 15 + 22},
  };
  for (const auto& c : cases) {
    Metrics ms = c.make();
    for (int width : {200, 80, 40, 0}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width));
      size_t want = width <= 0 ? c.natural : std::min<size_t>(width, c.natural);
      expectFrame(GenerateTableReportBatch(width, c.batch, ms, c.ungroup), want);
    }
    // Below one column of text each the table cannot shrink further.
    SCOPED_TRACE(std::string(c.name) + " at 20");
    expectFrame(GenerateTableReportBatch(20, c.batch, ms, c.ungroup), 7 + 22);
  }
}

TEST(RenderTable, WrapsAndSpansByCodePoints) {
  // Two columns need 7 columns of frame: 5 are left for text, the narrow
  // column keeps its 1 and the wide one is cut down to 4.
  std::string t = RenderTable(12, {"a", "b"}, {{"héllo wörld", "x"}, {"span row"}});
  EXPECT_EQ(t,
            "┌──────┬───┐\n"
            "│ a    │ b │\n"
            "├──────┼───┤\n"
            "│ héll │ x │\n"
            "│ o    │   │\n"
            "│ wörl │   │\n"
            "│ d    │   │\n"
            "│ span row │\n"
            "└──────────┘");

  // Header straight over a spanning row, an empty row, UTF-8 everywhere.
  std::string u = RenderTable(30, {"ä", "€ speed", "c"}, {{"only one"}, {}, {"ü", "1 €", "ö ö ö"}});
  EXPECT_EQ(u,
            "┌───┬─────────┬───────┐\n"
            "│ ä │ € speed │ c     │\n"
            "├───┴─────────┴───────┤\n"
            "│ only one            │\n"
            "│                     │\n"
            "│ ü │ 1 €     │ ö ö ö │\n"
            "└───┴─────────┴───────┘");
  expectFrame(t, 12);
  expectFrame(u, 23);
}

TEST(RenderTable, SpanningTextWidensTheTableWithinTheWidth) {
  const std::vector<std::string> headers = {"a", "b"};
  const std::vector<std::vector<std::string>> rows = {{"1", "2"}, {"a long spanning text"}};
  std::string wide = RenderTable(0, headers, rows);
  expectFrame(wide, 24);
  EXPECT_THAT(wide, HasSubstr("│ a long spanning text │"));
  std::string narrow = RenderTable(15, headers, rows);
  expectFrame(narrow, 15);
  EXPECT_THAT(narrow, HasSubstr("│ a long      │\n│ spanning    │\n│ text        │"));
}

// ---------------------------------------------------------------------------
// Table report on a terminal

// A pseudo-terminal of a given size in raw mode (no line-end translation).
class Pty {
 public:
  Pty(unsigned short cols, unsigned short rows) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    name_ = ::ptsname(master_);
    int slave = ::open(name_.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(slave, TIOCSWINSZ, &ws);
    struct termios t {};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    slave_ = slave;
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  // The slave side; the caller owns it.
  int TakeSlave() { return std::exchange(slave_, -1); }
  const std::string& name() const { return name_; }

  // What the terminal received: reads until size bytes came or nothing
  // more arrives for a while.
  std::string Read(size_t size) {
    std::string out;
    char buf[4096];
    while (out.size() < size) {
      struct pollfd p {master_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

TEST_F(ReportTest, TableReportOnATerminal) {
  Pty pty(80, 24);
  ASSERT_TRUE(pty.ok());
  str::SmartFile file(pty.TakeSlave(), false);
  Metrics ms = withErrors();
  ms.Batches = {"first", "empty"};
  add(ms, {.id = "e1", .batch = 1, .command = "GET http://h/0", .valid = false, .error = "timeout"});

  ASSERT_TRUE(GenerateTableReport(file, &ms, false).ok());
  std::string want = "batch 0, job s3, error = dial tcp: refused\n"
                     "batch 1, job e1, error = timeout\n"
                     "batch first:\n" + GenerateTableReportBatch(80, 0, ms, false) + "\n" +
                     "batch empty:\n" + GenerateTableReportBatch(80, 1, ms, false) + "\n";
  EXPECT_EQ(pty.Read(want.size()), want);
  EXPECT_THAT(GenerateTableReportBatch(80, 1, ms, false), HasSubstr("no metrics to report"));
  EXPECT_THAT(logs(), HasSubstr("\"message\":\"tarminal size is 80x24\""));
  EXPECT_THAT(logs(), HasSubstr("\"message\":\"generating text report for 5 metric(s) in 2 batch()\""));
}

TEST_F(ReportTest, TableReportFailures) {
  Metrics ms = singleStream();

  // Not a terminal: a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    str::SmartFile pipeEnd(fds[1], false);
    base::Error err = GenerateTableReport(pipeEnd, &ms, false);
    EXPECT_THAT(err.Message(), StartsWith("can't get size of terminal: "));
    EXPECT_TRUE(err.Unwrap());
  }

  // A terminal that cannot be written to: the table's write fails.
  Pty pty(100, 30);
  ASSERT_TRUE(pty.ok());
  {
    str::SmartFile readOnly(::open(pty.name().c_str(), O_RDONLY | O_NOCTTY), false);
    base::Error err = GenerateTableReport(readOnly, &ms, false);
    EXPECT_THAT(err.Message(), StartsWith("can't write to console: "));
  }

  // The error lines come first and their write fails before the size query.
  Metrics failed = withErrors();
  str::SmartFile closed(-1, false);
  base::Error err = GenerateTableReport(closed, &failed, false);
  EXPECT_THAT(err.Message(), StartsWith("can't write to console: "));
  EXPECT_TRUE(base::IsError(err, str::ErrInvalid));

  // No collection is no error.
  EXPECT_TRUE(GenerateTableReport(closed, nullptr, false).ok());
  EXPECT_THAT(logs(), HasSubstr("generating text report: no data"));
}

}  // namespace
}  // namespace metrics
