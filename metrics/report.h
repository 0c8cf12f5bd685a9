// The end-of-run summary of a run's results: plain text aligned in columns
// (for files and pipes) or a box-drawn table sized to the terminal.
//
// Both forms show one section per batch with the same rows:
//   - one row per stream of its own (GroupID == ID): its bytes over its time;
//   - one row per group of streams, labelled with the group id, whose bytes
//     are the members' sums over the longest member's time and whose
//     command is "<n> x <command>"; with ungroup, a row per member (labelled
//     with the group id too) and a "Groups:" row before the group rows;
//   - "no metrics to report" when nothing moved in the batch, otherwise,
//     when there is more than one stream or group row, an empty row and the
//     "Average" row: every byte of the batch over its longest time, that is
//     the batch's aggregate throughput.
// Records that are not valid give no row; valid ones that carry an error give
// no row either and are logged as a warning ("job %s ended"). Groups come in
// the order in which their first member appears in the collection.
//
// Text form: the cells of a row are separated by tabs and laid out as a
// right-aligned column writer with one space of padding and a "|" between
// columns does it (see AlignColumns).
//
// Table form (RenderTable), our own renderer:
//   - single-line box drawing (─ │ ┌ ┐ └ ┘ ├ ┤ ┼ ┬ ┴): an outer frame, a line
//     under the header and lines between columns, none between data rows;
//     every cell has one space on each side and is left-aligned;
//   - widths count UTF-8 code points, not bytes;
//   - a column's natural width is its widest cell (header included, at
//     least 1). When the natural table fits in the given width it is drawn
//     at its natural width (narrower than the terminal, never stretched);
//     otherwise the widest column is narrowed by one, again and again (the
//     rightmost of equally wide ones first), until the table is exactly the
//     given width or every column is 1 wide (then the table is wider than
//     asked: 3 × columns + 1 plus the columns). A width of 0 or less means
//     no limit;
//   - a cell wider than its column is wrapped onto several lines, at spaces
//     when it can be and inside a word that is longer than the column; the
//     row is as tall as its tallest cell, cells are top-aligned;
//   - a row of one cell ("Groups:", "no metrics to report") spans the whole
//     inner width, with no column lines across it (the frame lines above and
//     below use ┴, ┬ or ─ where the column lines stop or start); a row of no
//     cells is an empty line inside the frame. A spanning cell wider than the
//     table widens the last column as far as the width allows, then wraps.
//   - the text has no line end after the bottom frame line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/metrics.h"
#include "str/str.h"

namespace metrics {

// The whole text report: the error lines of records that failed, then each
// non-empty batch text under "batch <name>:" and followed by a line end.
// Empty without a collection.
std::string GenerateTextReport(const Metrics* results, bool ungroup);

// The aligned text of one batch: the header row and the batch's rows; empty
// when the collection holds no records at all.
std::string GenerateTextReportBatch(int batch, const Metrics& results, bool ungroup);

// The table report written to file, which must be a terminal: its width
// comes from the terminal's size. Fails with "can't get size of terminal:
// %w" or "can't write to console: %w".
base::Error GenerateTableReport(str::SmartFile& file, const Metrics* results, bool ungroup);

// The table of one batch at most width columns wide (see above); empty when
// the collection holds no records at all.
std::string GenerateTableReportBatch(int width, int batch, const Metrics& results, bool ungroup);

// Lays out tab-separated text in columns: each tab ends a cell; a column
// block is a run of consecutive lines that have a tab-ended cell in that
// column; its width is its widest cell plus one; cells are right-aligned
// (padded with spaces on the left) and a "|" is written between two cells
// of a line. The last cell of a line (not ended by a tab) is written as it
// is. Text after the last line end is kept without a line end.
std::string AlignColumns(std::string_view text);

// Draws a table (see above). A row of one cell or none spans the table;
// longer rows are cut or padded with empty cells to the header's length.
std::string RenderTable(int width, const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace metrics
