#include "cli/tabwriter.h"

#include "platform/text/text.h"

#include <algorithm>

// A block of column k is a run of consecutive lines that all have more than
// k tab-ended cells; a line with fewer cells ends it, so the widths of one
// block never leak into lines after a break. Blocks are found in one pass
// over the lines, keeping the open block of every column: a line ends the
// blocks of the columns it lacks and opens those of its columns that the
// line before lacked. Nothing recurses, so a line may have any number of
// cells.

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
  measureBlocks();
  const std::string text = format();
  lines_.assign(1, Line{});
  blockWidths_.clear();
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  if (!out_) {
    // Exact text, matched by users' scripts: keep it byte for byte.
    return platform::fail("writing the table: write error");
  }
  return {};
}

void TabWriter::measureBlocks() {
  std::vector<std::size_t> open; // the open block of each column
  for (Line& line : lines_) {
    // The last cell of a line is not tab-ended and belongs to no column.
    const std::size_t columns = line.empty() ? 0 : line.size() - 1;
    if (open.size() > columns) {
      open.resize(columns);
    }
    while (open.size() < columns) {
      open.push_back(blockWidths_.size());
      blockWidths_.push_back(options_.minWidth);
    }
    for (std::size_t column = 0; column < columns; ++column) {
      Cell& cell = line[column];
      cell.block = open[column];
      std::size_t& width = blockWidths_[cell.block];
      width = std::max(width, cell.width + options_.padding);
    }
  }
}

std::string TabWriter::format() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& cells = lines_[i];
    for (std::size_t j = 0; j < cells.size(); ++j) {
      out += cells[j].text;
      if (j + 1 < cells.size()) {
        const std::size_t width = blockWidths_[cells[j].block];
        if (width > cells[j].width) {
          out.append(width - cells[j].width, ' ');
        }
      }
    }
    // The last buffered line has no line end of its own.
    if (i + 1 < lines_.size()) {
      out.push_back('\n');
    }
  }
  return out;
}

} // namespace kmr::cli
