/*
 * Builds the readable reports of a run, batch by batch, either as aligned text or as a framed
 * table fitted to the terminal. Both start from batchRows, which filters the records, adds up
 * groups and totals, and yields rows in display order. The text form joins the cells with tabs and
 * lets AlignColumns pad them; the table form passes them to RenderTable, which sizes, wraps and
 * frames the columns. batchParts supplies the blocks of responsiveness tests, which follow the
 * table of their batch. Widths are counted in code points throughout, so text outside ASCII lines
 * up.
 */
#include "metrics/report.h"

#include "metrics/responsiveness.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "humanize/humanize.h"

namespace metrics {

namespace {

// The seven columns of both reports; cellsRow must fill its cells in this order.
const std::vector<std::string> kHeaders = {"Id",         "Read speed",    "Write speed", "Time",
                                           "Bytes read", "Bytes written", "command"};

// ---------------------------------------------------------------------------
// Rows of one batch

enum class RowKind {
  Cells,      // a stream, a group or the average: seven cells
  Groups,     // "Groups:" alone
  Empty,      // the gap before "Average"
  NoMetrics,  // "no metrics to report" alone, always the last row
};

// The text report goes by kind, while the table report goes by the number of cells alone: a row
// with one cell or none is drawn across the full width.
struct Row {
  RowKind kind = RowKind::Cells;
  std::vector<std::string> cells;
};

// The accumulator of one group within one batch.
struct reportGroup {
  // The longest time among the members, not their sum, because it stands for streams that run side
  // by side.
  base::Duration ElapsedTime{};
  int64_t TotalRead = 0;
  int64_t TotalWrite = 0;
  std::string Command;
  int Instances = 0;
};

// Both speeds are derived from the bytes and d, so a row for several streams needs their summed
// bytes together with one common time.
Row cellsRow(const std::string& label, base::Duration d, int64_t received, int64_t sent,
             const std::string& command) {
  return {RowKind::Cells,
          {label, humanize::FormatBitperSecond(received, d), humanize::FormatBitperSecond(sent, d),
           base::Sprintf("%.2f", base::Seconds(d)), humanize::ByteCountDecimal(received), humanize::ByteCountDecimal(sent), command}};
}

// Collects the rows in one pass over the records: single streams are added at once, grouped ones
// are accumulated and added after the pass. Hence group rows come after single streams whatever
// the arrival order.
std::vector<Row> batchRows(int batch, const Metrics& results, bool ungroup) {
  std::vector<Row> rows;
  // Groups in the order of their first member.
  std::vector<std::pair<std::string, reportGroup>> groups;
  // Maps a group's name to its position in groups: the map gives the lookup, the vector keeps the
  // order of arrival.
  std::map<std::string, size_t> groupIndex;
  base::Duration longest{};
  int64_t totalRead = 0;
  int64_t totalWrite = 0;
  int counted = 0;  // stream, member and group rows

  for (const auto& mp : results.Metrics) {
    if (!mp) continue;
    const Record m = mp->Snapshot();
    // Responsiveness tests are left out of the rows and the totals; batchParts gives them a block
    // of their own.
    if (m.Batch != batch || !m.Valid || m.Responsiveness) continue;
    if (m.Error) {
      // A failed transfer that is still valid is reported in the log only; it adds nothing to the
      // rows or the totals.
      base::log::Global().Warn().Err(m.Error).Msgf("job %s ended", m.ID.c_str());
      continue;
    }
    // A stream whose group is its own ID stands alone and gets a row straight away.
    if (m.GroupID == m.ID) {
      rows.push_back(cellsRow(m.GroupID, m.ElapsedTime, m.TotalRead, m.TotalWrite, m.Command));
      ++counted;
    } else {
      // try_emplace stores the current size only for a new name, which is exactly the index that
      // the push_back below fills. The group's command is that of its first member.
      auto [it, created] = groupIndex.try_emplace(m.GroupID, groups.size());
      if (created) groups.push_back({m.GroupID, reportGroup{.Command = m.Command}});
      reportGroup& g = groups[it->second].second;
      g.Instances++;
      g.TotalRead += m.TotalRead;
      g.TotalWrite += m.TotalWrite;
      g.ElapsedTime = std::max(g.ElapsedTime, m.ElapsedTime);
      if (ungroup) {
        rows.push_back(cellsRow(m.GroupID, m.ElapsedTime, m.TotalRead, m.TotalWrite, m.Command));
        ++counted;
      }
    }
    // Totals are taken from the streams, not from the rows, so with ungroup on, where members and
    // their group both have rows, nothing is counted twice.
    totalRead += m.TotalRead;
    totalWrite += m.TotalWrite;
    longest = std::max(longest, m.ElapsedTime);
  }

  if (ungroup && !groups.empty()) rows.push_back({RowKind::Groups, {"Groups:"}});
  for (const auto& [id, g] : groups) {
    rows.push_back(cellsRow(id, g.ElapsedTime, g.TotalRead, g.TotalWrite,
                            std::to_string(g.Instances) + " x " + g.Command));
    ++counted;
  }

  if (totalRead == 0 && totalWrite == 0) {
    // Rows already collected stay in place above this text, so streams that moved nothing are
    // still listed.
    rows.push_back({RowKind::NoMetrics, {"no metrics to report"}});
  } else if (counted > 1) {
    // A lone row would only be repeated here. With ungroup, a group of one member already counts
    // as two rows.
    rows.push_back({RowKind::Empty, {}});
    // The bytes are sums and the time is the longest one, so the speeds are those of the whole
    // batch: 100 MB in 4 s and 300 MB in 8 s give 400 MB over 8 s.
    rows.push_back(cellsRow("Average", longest, totalRead, totalWrite, ""));
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Display widths

// The number of UTF-8 code points (an invalid byte counts as one).
size_t displayWidth(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t w = 0;
    base::DecodeRune(s, &w);
    // Stepping at least one byte guarantees that the loop ends even if the decoder reports a width
    // of 0.
    s.remove_prefix(std::max<size_t>(w, 1));
    ++n;
  }
  return n;
}

// The byte length of the first n code points of s.
size_t prefixBytes(std::string_view s, size_t n) {
  // Stops early when s has fewer than n code points, and cuts between characters, so the pieces
  // wrapCell makes stay valid UTF-8 if the text was.
  size_t pos = 0;
  for (; n > 0 && pos < s.size(); --n) {
    size_t w = 0;
    base::DecodeRune(s.substr(pos), &w);
    pos += std::max<size_t>(w, 1);
  }
  return pos;
}

// ---------------------------------------------------------------------------
// Column alignment

struct alignCell {
  std::string text;
  size_t width = 0;
};

using alignLine = std::vector<alignCell>;

// Lines up cells to the right within blocks, a block being a run of neighbouring lines that all
// have a tab-ended cell in the same column. Each block has its own width, so a line without that
// cell separates the widths above it from those below. "a\tb\nccc\td\n" gives the first column a
// width of 4, and the lines become "   a|b" and " ccc|d". An object serves for one Run, which
// moves the output away.
class columnAligner {
 public:
  explicit columnAligner(std::vector<alignLine> lines) : lines_(std::move(lines)) {}

  std::string Run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Finds the column blocks of column widths_.size() among lines
  // [line0, line1), fixing each block's width and formatting the columns to
  // its right before writing its lines.
  void format(size_t line0, size_t line1) {
    // widths_ works as a stack of the columns settled so far, so its size is the number of the
    // next one to examine.
    size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      // The last cell of a line is not tab-ended and belongs to no column.
      if (column + 1 >= lines_[cur].size()) continue;
      // The lines before the block lack this column and are written first, with the widths known
      // so far, so that output stays in line order.
      writeLines(line0, cur);
      line0 = cur;
      size_t width = 0;
      for (; cur < line1 && column + 1 < lines_[cur].size(); ++cur) {
        // One more than the widest text, which leaves at least one space before each cell.
        width = std::max(width, lines_[cur][column].width + 1);
      }
      widths_.push_back(width);
      // The recursion settles the columns further right and writes the block's lines; the width is
      // then dropped, as it holds for this block only.
      format(line0, cur);
      widths_.pop_back();
      // cur is the line that ended the block (it has no cell in this
      // column): the loop's increment passes over it.
      line0 = cur;
    }
    // Writes what follows the last block, including the line that ended it; the range is empty
    // when the block reached line1.
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const alignLine& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        if (j > 0) out_ += '|';
        // Padding goes before the text. The difference cannot be negative, since the width was
        // taken over a block that contains this line. A line's last cell lies beyond the settled
        // widths and is written as it is.
        if (j < widths_.size()) out_.append(widths_[j] - line[j].width, ' ');
        out_ += line[j].text;
      }
      // The text after the last line end has no line end of its own.
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  std::vector<alignLine> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

// ---------------------------------------------------------------------------
// Table drawing

constexpr std::string_view kHorizontal = "─";
constexpr std::string_view kVertical = "│";

// Wraps text into lines of at most width code points: at spaces where it
// can, inside a word longer than a line; a line end in the text always
// breaks.
std::vector<std::string> wrapCell(std::string_view text, size_t width) {
  // A width of 0 would cut nothing off a long word, and the loop below would not end.
  width = std::max<size_t>(width, 1);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::string cur;
    size_t curWidth = 0;
    // Tells a line that has no word yet from one that holds an empty word. Two spaces in a row
    // yield an empty word between them, so "a  b" keeps both spaces when it fits.
    bool has = false;
    size_t wstart = 0;
    while (true) {
      size_t sp = para.find(' ', wstart);
      std::string_view word =
          para.substr(wstart, sp == std::string_view::npos ? sp : sp - wstart);
      size_t ww = displayWidth(word);
      // The extra 1 is the joining space. At width 7, "one two three" becomes "one two" (3 + 1 +
      // 3) and "three".
      if (has && curWidth + 1 + ww <= width) {
        cur += ' ';
        cur += word;
        curWidth += 1 + ww;
      } else {
        if (has) out.push_back(std::move(cur));
        // Cuts full lines off a word that is too long and leaves the rest to start the current
        // line, where later words may join it: at width 4, "abcdefghij" gives "abcd" and "efgh",
        // with "ij" carried on.
        while (ww > width) {
          size_t cut = prefixBytes(word, width);
          out.emplace_back(word.substr(0, cut));
          word.remove_prefix(cut);
          ww -= width;
        }
        cur = std::string(word);
        curWidth = ww;
        has = true;
      }
      if (sp == std::string_view::npos) break;
      wstart = sp + 1;
    }
    // Each paragraph yields at least one line, so an empty cell still takes up one row of the
    // table.
    out.push_back(std::move(cur));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string padRight(const std::string& s, size_t width) {
  size_t w = displayWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// A frame character takes several bytes in UTF-8, so the fill constructor of std::string, which
// repeats a single char, cannot draw it.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The widest line of a cell.
size_t cellWidth(std::string_view text) {
  size_t widest = 0;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    widest = std::max(widest, displayWidth(text.substr(start, nl == std::string_view::npos
                                                                  ? nl
                                                                  : nl - start)));
    if (nl == std::string_view::npos) return widest;
    start = nl + 1;
  }
}

// The two ends of a frame line and the joints between columns: both where column lines meet it
// from above and below, up where only from above, down where only from below.
struct frameChars {
  std::string_view left, right, both, up, down;
};

constexpr frameChars kTop{"┌", "┐", "┼", "┴", "┬"};
constexpr frameChars kMiddle{"├", "┤", "┼", "┴", "┬"};
constexpr frameChars kBottom{"└", "┘", "┼", "┴", "┬"};

// A horizontal frame line; up and down tell whether the rows above and
// below have column lines that meet it.
std::string ruleLine(const std::vector<size_t>& widths, const frameChars& c, bool up, bool down) {
  std::string line(c.left);
  for (size_t i = 0; i < widths.size(); ++i) {
    // Two more than the column for the space on each side of its text: widths 2 and 3 give runs of
    // 4 and 5.
    line += repeat(kHorizontal, widths[i] + 2);
    if (i + 1 == widths.size()) break;
    if (up && down) line += c.both;
    else if (up) line += c.up;
    else if (down) line += c.down;
    else line += kHorizontal;
  }
  line += c.right;
  return line;
}

// Column widths: natural when they fit, otherwise the widest narrowed first.
std::vector<size_t> columnWidths(int width, const std::vector<std::string>& headers,
                                 const std::vector<std::vector<std::string>>& rows) {
  size_t n = headers.size();
  // Starting at 1 keeps an empty column wide enough for wrapCell. There must be at least one
  // header, as n - 1 is used below; RenderTable checks that first.
  std::vector<size_t> widths(n, 1);
  for (size_t i = 0; i < n; ++i) widths[i] = std::max(widths[i], cellWidth(headers[i]));
  size_t spanNatural = 0;
  for (const auto& row : rows) {
    if (row.size() <= 1) {
      // A spanning text must not widen the first column, so its width is kept apart and considered
      // last.
      if (!row.empty()) spanNatural = std::max(spanNatural, cellWidth(row[0]));
      continue;
    }
    for (size_t i = 0; i < n && i < row.size(); ++i) {
      widths[i] = std::max(widths[i], cellWidth(row[i]));
    }
  }
  // Two spaces and a vertical line for each column, plus the line at the left edge: 22 for seven
  // columns.
  size_t overhead = 3 * n + 1;
  size_t sum = 0;
  for (size_t w : widths) sum += w;
  // A width of 0 or less means no limit, which also covers a terminal that reports no columns.
  size_t limit = width > 0 ? static_cast<size_t>(width) : SIZE_MAX;
  while (sum + overhead > limit) {
    // The rightmost of the widest columns.
    size_t widest = n - 1;
    // Going from the right and replacing only on a strictly larger width leaves ties with the
    // rightmost column. Widths 10, 4, 10 with a limit of 32 have an overhead of 10 and must lose
    // 2: first the third column shrinks, then the first, giving 9, 4, 9.
    for (size_t i = n; i-- > 0;) {
      if (widths[i] > widths[widest]) widest = i;
    }
    // With every column down to 1 nothing more can be given up, and the table stays wider than the
    // limit.
    if (widths[widest] <= 1) break;
    --widths[widest];
    --sum;
  }
  // A spanning cell has the inner width less its two spaces of padding.
  size_t span = sum + overhead - 4;
  if (spanNatural > span && sum + overhead < limit) {
    // The last column takes up the missing width as far as the limit allows; drawSpan wraps
    // whatever still does not fit.
    widths[n - 1] += std::min(spanNatural - span, limit - (sum + overhead));
  }
  return widths;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string AlignColumns(std::string_view text) {
  std::vector<alignLine> lines(1);
  alignCell cell;
  size_t start = 0;
  // Closes the cell that runs from start up to end, and skips the separator found there.
  auto endCell = [&](size_t end) {
    cell.text.assign(text.substr(start, end - start));
    cell.width = displayWidth(cell.text);
    lines.back().push_back(std::move(cell));
    cell = {};
    start = end + 1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\t') {
      endCell(i);
    } else if (text[i] == '\n') {
      endCell(i);
      // A text that ends with a line end leaves one empty line here, which lets writeLines end
      // every line but the last.
      lines.emplace_back();
    }
  }
  // Trailing text without a line end is a cell of the last line.
  if (start < text.size()) endCell(text.size());
  return columnAligner(std::move(lines)).Run();
}

std::string RenderTable(int width, const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
  if (headers.empty()) return "";
  std::vector<size_t> widths = columnWidths(width, headers, rows);
  size_t n = widths.size();
  // The inner width less one space of padding at each side, the same sum by which columnWidths
  // judged spanning texts.
  size_t span = 3 * n - 3;
  for (size_t w : widths) span += w;

  std::vector<std::string> lines;
  auto drawCells = [&](const std::vector<std::string>& cells) {
    std::vector<std::vector<std::string>> wrapped(n);
    size_t height = 1;
    for (size_t i = 0; i < n; ++i) {
      // Missing cells are drawn blank and cells beyond the headers are ignored.
      wrapped[i] = wrapCell(i < cells.size() ? cells[i] : std::string(), widths[i]);
      // The cell with the most wrapped lines sets the height of the row; shorter ones are filled
      // with blanks.
      height = std::max(height, wrapped[i].size());
    }
    for (size_t k = 0; k < height; ++k) {
      std::string line(kVertical);
      for (size_t i = 0; i < n; ++i) {
        line += ' ';
        line += padRight(k < wrapped[i].size() ? wrapped[i][k] : std::string(), widths[i]);
        line += ' ';
        line += kVertical;
      }
      lines.push_back(std::move(line));
    }
  };
  auto drawSpan = [&](const std::vector<std::string>& cells) {
    for (const auto& part : wrapCell(cells.empty() ? std::string() : cells[0], span)) {
      lines.push_back(std::string(kVertical) + " " + padRight(part, span) + " " +
                      std::string(kVertical));
    }
  };
  auto columned = [](const std::vector<std::string>& row) { return row.size() > 1; };

  lines.push_back(ruleLine(widths, kTop, false, true));
  drawCells(headers);
  for (size_t r = 0; r < rows.size(); ++r) {
    // One rule separates the headers from the rows and none is drawn between rows. It has joints
    // below only if the first row has columns.
    if (r == 0) lines.push_back(ruleLine(widths, kMiddle, true, columned(rows[0])));
    if (columned(rows[r])) drawCells(rows[r]);
    else drawSpan(rows[r]);
  }
  // Without rows the header is the last thing drawn, and it has columns; after a spanning row the
  // bottom rule is plain.
  lines.push_back(ruleLine(widths, kBottom, rows.empty() || columned(rows.back()), false));

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string GenerateTextReportBatch(int batch, const Metrics& results, bool ungroup) {
  if (results.Metrics.empty()) return "";
  std::string text;
  auto addCells = [&text](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      text += cells[i];
      text += i + 1 < cells.size() ? '\t' : '\n';
    }
  };
  addCells(kHeaders);
  for (const Row& row : batchRows(batch, results, ungroup)) {
    switch (row.kind) {
      case RowKind::Cells:
        addCells(row.cells);
        break;
      case RowKind::Groups:
      case RowKind::Empty:
        text += row.cells.empty() ? "" : row.cells[0];
        // Six tabs give the row seven cells like its neighbours; with fewer, it would break the
        // column blocks and the rows above and below could get different widths.
        text += "\t\t\t\t\t\t\n";
        break;
      case RowKind::NoMetrics:
        // It has no line end: the report that calls this adds one after the table.
        text += row.cells[0];
        break;
    }
  }
  return AlignColumns(text);
}

std::string GenerateTableReportBatch(int width, int batch, const Metrics& results, bool ungroup) {
  if (results.Metrics.empty()) return "";
  std::vector<std::vector<std::string>> rows;
  // The kinds can be dropped, as the number of cells tells RenderTable how to draw each row.
  for (Row& row : batchRows(batch, results, ungroup)) rows.push_back(std::move(row.cells));
  return RenderTable(width, kHeaders, rows);
}

namespace {

// The texts of a batch: its table when transfers of their own are in it,
// then the block of each responsiveness test (or its error).
struct batchText {
  bool transfers = false;
  std::string blocks;
};

batchText batchParts(int batch, const Metrics& results) {
  batchText t;
  for (const auto& mp : results.Metrics) {
    if (!mp) continue;
    const Record m = mp->Snapshot();
    if (m.Batch != batch || !m.Valid) continue;
    if (!m.Responsiveness) {
      // Set for a failed transfer too, as long as its record is valid, even though batchRows gives
      // it no row.
      t.transfers = true;
    } else if (m.Error) {
      t.blocks += m.Command + " failed: " + m.Error.Message() + "\n";
    } else {
      t.blocks += RPMText(*m.Responsiveness, m.Command);
    }
  }
  return t;
}

bool logNoData(const Metrics* results) {
  if (results) return false;
  base::log::Global().Info().Msg("generating text report: no data");
  return true;
}

void logStart(const Metrics& results) {
  base::log::Global().Info().Msgf("generating text report for %d metric(s) in %d batch()",
                                  static_cast<int>(results.Metrics.size()),
                                  static_cast<int>(results.Batches.size()));
}

// "batch %d, job %s, error = %s\n" for every record that failed.
std::vector<std::string> errorLines(const Metrics& results) {
  std::vector<std::string> lines;
  for (const auto& mp : results.Metrics) {
    if (!mp) continue;
    const Record m = mp->Snapshot();
    // Valid records with an error are handled with their batch: batchRows logs a transfer's error,
    // and batchParts writes that of a responsiveness test.
    if (m.Error && !m.Valid) {
      lines.push_back(base::Sprintf("batch %d, job %s, error = %s\n", m.Batch, m.ID.c_str(), m.Error.Message().c_str()));
    }
  }
  return lines;
}

}  // namespace

std::string GenerateTextReport(const Metrics* results, bool ungroup) {
  if (logNoData(results)) return "";
  logStart(*results);
  std::string out;
  for (const auto& line : errorLines(*results)) out += line;
  // The list of names decides which batches are printed, so a record whose batch number has no
  // entry there gets no table. Metrics::Cleanup rebuilds the list to fit the records.
  for (size_t b = 0; b < results->Batches.size(); ++b) {
    auto parts = batchParts(static_cast<int>(b), *results);
    // A batch of responsiveness tests alone gets no table, but one with nothing at all still does,
    // so that "no metrics to report" is shown.
    std::string text = parts.transfers || parts.blocks.empty()
                           ? GenerateTextReportBatch(static_cast<int>(b), *results, ungroup)
                           : "";
    // Ends the "no metrics to report" line, or leaves a blank line after a table that already ends
    // its last one.
    if (!text.empty()) text += "\n";
    text += parts.blocks;
    if (text.empty()) continue;
    out += "batch " + results->Batches[b] + ":\n" + text;
  }
  return out;
}

base::Error GenerateTableReport(str::SmartFile& file, const Metrics* results, bool ungroup) {
  if (logNoData(results)) return {};
  logStart(*results);
  // The error lines are written before the terminal is asked for its size, so they come out even
  // if that request fails.
  for (const auto& line : errorLines(*results)) {
    if (auto r = file.Write(line); !r) return base::Wrapf(r.error(), "can't write to console: %w");
  }

  struct winsize ws {};
  // The file has to be a terminal: for anything else the call fails, and the report ends with that
  // error before any table is written.
  if (::ioctl(file.Fd(), TIOCGWINSZ, &ws) != 0) {
    return base::Wrapf(base::FromErrno(errno), "can't get size of terminal: %w");
  }
  base::log::Global().Debug().Msgf("tarminal size is %dx%d", static_cast<int>(ws.ws_col),
                                   static_cast<int>(ws.ws_row));

  for (size_t b = 0; b < results->Batches.size(); ++b) {
    auto parts = batchParts(static_cast<int>(b), *results);
    std::string table =
        parts.transfers || parts.blocks.empty()
            ? GenerateTableReportBatch(static_cast<int>(ws.ws_col), static_cast<int>(b), *results, ungroup)
            : "";
    // RenderTable gives its last line no line end, so this closes the table before the blocks or
    // the next batch.
    if (!table.empty()) table += "\n";
    table += parts.blocks;
    if (table.empty()) continue;
    // Each batch is written as soon as it is built, so after a failed write the earlier batches
    // have already gone out.
    if (auto r = file.Write("batch " + results->Batches[b] + ":\n" + table); !r) {
      return base::Wrapf(r.error(), "can't write to console: %w");
    }
  }
  return {};
}

}  // namespace metrics
