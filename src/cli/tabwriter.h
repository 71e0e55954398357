#pragma once

#include "platform/base/error.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kmr::cli {

// A column-aligning writer. Text is cut into lines at "\n" (or "\f") and
// into cells at "\t" (or "\v"); every cell that a tab ends belongs to a
// column, the text after a line's last tab belongs to none and is written as
// it is. Consecutive lines that have a cell in a column form a block; in a
// block the column is as wide as its widest cell plus the padding (but at
// least the minimum width), widths counted in code points, and each cell is
// written left-aligned and filled with spaces to that width. Nothing is
// written until flush().
class TabWriter {
public:
  struct Options {
    std::size_t minWidth = 0;
    std::size_t padding = 2;
  };

  TabWriter(std::ostream& out, Options options);

  void write(std::string_view text);
  // Formats and writes everything written so far; fails when the stream
  // reports a write error.
  platform::Status flush();

private:
  struct Cell {
    std::string text;
    std::size_t width = 0; // in code points
    std::size_t block = 0; // index of its column block in blockWidths_
  };
  using Line = std::vector<Cell>;

  void endCell();
  void measureBlocks();
  std::string format() const;

  std::ostream& out_;
  Options options_;
  std::vector<Line> lines_{Line{}};
  std::string cell_;
  std::vector<std::size_t> blockWidths_;
};

} // namespace kmr::cli
