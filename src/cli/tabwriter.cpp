#include "cli/tabwriter.h"

#include "platform/text.h"

#include <algorithm>

// Columns are found recursively: a block of column k is a run of lines that
// all have more than k tab-ended cells; once its width is known, the columns
// to its right are formatted within the same run of lines. A line with fewer
// cells ends the block, so the widths of one block never leak into lines
// after a break.

namespace kmr::cli {

TabWriter::TabWriter(std::ostream& out, Options options)
    : out_(out), options_(options) {}

void TabWriter::write(std::string_view text) {
  for (char c : text) {
    switch (c) {
    case '\t':
    case '\v':
      endCell();
      break;
    case '\n':
    case '\f':
      endCell();
      lines_.emplace_back();
      break;
    default:
      cell_.push_back(c);
    }
  }
}

void TabWriter::endCell() {
  std::size_t width = platform::text::runeCount(cell_);
  lines_.back().push_back(Cell{std::move(cell_), width});
  cell_.clear();
}

platform::Status TabWriter::flush() {
  // A trailing text without line end is the last line's last cell.
  if (!cell_.empty()) {
    endCell();
  }
  std::string text;
  format(text, 0, lines_.size());
  lines_.assign(1, Line{});
  widths_.clear();
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  if (!out_) {
    return platform::fail("writing the table: write error");
  }
  return {};
}

void TabWriter::format(std::string& out, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t line = line0; line < line1; ++line) {
    // The last cell of a line is not tab-ended and belongs to no column.
    auto hasColumn = [&](std::size_t i) {
      return column + 1 < lines_[i].size();
    };
    if (!hasColumn(line)) {
      continue;
    }
    writeLines(out, line0, line);
    line0 = line;
    std::size_t width = options_.minWidth;
    for (; line < line1 && hasColumn(line); ++line) {
      width = std::max(width, lines_[line][column].width + options_.padding);
    }
    widths_.push_back(width);
    format(out, line0, line);
    widths_.pop_back();
    line0 = line;
    if (line == line1) {
      break;
    }
  }
  writeLines(out, line0, line1);
}

void TabWriter::writeLines(std::string& out, std::size_t line0,
                           std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& cells = lines_[i];
    for (std::size_t j = 0; j < cells.size(); ++j) {
      out += cells[j].text;
      if (j < widths_.size() && widths_[j] > cells[j].width) {
        out.append(widths_[j] - cells[j].width, ' ');
      }
    }
    // The last buffered line has no line end of its own.
    if (i + 1 < lines_.size()) {
      out.push_back('\n');
    }
  }
}

} // namespace kmr::cli
