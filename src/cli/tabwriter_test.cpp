/*
 * Feeds tab-separated text to a TabWriter over a string stream and compares what flush() puts
 * there byte for byte. Whole tables run from one case list with fixed options; the other tests
 * vary the options, split the input across write() calls, give one line a great many cells, and
 * check that output waits for flush() and that a failed stream comes back as an error.
 */
#include "cli/tabwriter.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace kmr::cli {
namespace {

struct TableCase {
  const char* name;
  std::string input;
  std::string want;
};

// The widths can be traced by hand. In the "fewer cells" case "xxxxxx" makes the first column 6 +
// 2 = 8 wide, so "a" gets seven spaces; "break" has no tab and ends that block, so "q" starts a
// new one of 1 + 2 = 3.
const TableCase kTableCases[] = {
    {"header only", "ID\tTARGET\tSTATUS\tURL\n", "ID  TARGET  STATUS  URL\n"},
    {"widest cell sets the column, header included",
     "ID\tTARGET\tSTATUS\tURL\n"
     "abc123\tproduction\tready\thttps://a.example\n"
     "x\tpreview\tbuilding-for-a-long-time\thttps://b.example\n",
     "ID      TARGET      STATUS                    URL\n"
     "abc123  production  ready                     https://a.example\n"
     "x       preview     building-for-a-long-time  https://b.example\n"},
    {"widths count code points, not bytes",
     "ID\tS\tU\n\xC3\xA9t\xC3\xA9\t\xE2\x9C\x93\tu\n",
     "ID   S  U\n"
     "\xC3\xA9t\xC3\xA9  \xE2\x9C\x93  u\n"},
    {"empty cells keep their column", "a\t\tc\n\t\t\n", "a    c\n     \n"},
    {"the last cell is never padded", "a\tlong last cell\nbb\tc\n",
     "a   long last cell\nbb  c\n"},
    {"a line with fewer cells ends the block",
     "a\tb\tc\nxxxxxx\td\tz\nbreak\nq\tr\n",
     "a       b  c\nxxxxxx  d  z\nbreak\nq  r\n"},
    {"inner columns form blocks of their own", "a\tb\tc\nxx\tyyyy\nz\tw\tv\n",
     "a   b  c\nxx  yyyy\nz   w  v\n"},
    {"text without a final line feed", "a\tb\nccc\td", "a    b\nccc  d"},
    {"a tab at the very end leaves the line out of the column", "a\tb\nxyz\t",
     "a  b\nxyz"},
    {"nothing", "", ""},
};

TEST(TabWriter, AlignsColumns) {
  for (const auto& c : kTableCases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    TabWriter writer(out, {.minWidth = 0, .padding = 2});
    writer.write(c.input);
    auto ok = writer.flush();
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(TabWriter, PiecesAndOptions) {
  // An unfinished cell is kept between writes: "ab" and "c" join to "abc", and its column is 3 + 2
  // = 5 wide. The minimum includes the padding: with {6, 2} the "a" column is max(6, 1 + 2) = 6,
  // so five spaces follow it.
  struct {
    const char* name;
    TabWriter::Options options;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"cells split across writes",
       {0, 2},
       {"ab", "c\tx", "\nd\ty\n"},
       "abc  x\nd    y\n"},
      {"minimum width", {6, 2}, {"a\tb\n"}, "a     b\n"},
      {"padding of one", {0, 1}, {"ab\tc\nd\te\n"}, "ab c\nd  e\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    TabWriter writer(out, c.options);
    for (const auto& piece : c.pieces) {
      writer.write(piece);
    }
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(out.str(), c.want);
  }
}

// A service may send any cell content: one line with a great many cells
// formats like any other.
TEST(TabWriter, AnyNumberOfCells) {
  // One tab gives the line the header's three columns. With 100000 the gap before "u" is 8 + 2 *
  // 99999 = 200006 spaces.
  for (const std::size_t tabs : {std::size_t{1}, std::size_t{100000}}) {
    SCOPED_TRACE(tabs);
    std::ostringstream out;
    TabWriter writer(out, {.minWidth = 0, .padding = 2});
    writer.write("ID\tTARGET\tSTATUS\tURL\n");
    writer.write("a\tb\t" + std::string(tabs, '\t') + "u\n");
    ASSERT_TRUE(writer.flush());
    // The first empty cell is in the STATUS column; each further one is a
    // column of its own, two spaces wide.
    EXPECT_EQ(out.str(), "ID  TARGET  STATUS  URL\n"
                         "a   b       " +
                             std::string(8 + 2 * (tabs - 1), ' ') + "u\n");
  }
}

TEST(TabWriter, NothingIsWrittenBeforeFlush) {
  std::ostringstream out;
  TabWriter writer(out, {});
  writer.write("a\tb\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(out.str(), "a  b\n");
}

TEST(TabWriter, FlushReportsAFailedWrite) {
  std::ostringstream out;
  // The stream has failed before the writer sees it, so the write inside flush() does nothing and
  // the state stays bad, which is what flush() tests afterwards.
  out.setstate(std::ios::badbit);
  TabWriter writer(out, {});
  writer.write("a\tb\n");
  auto ok = writer.flush();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "writing the table: write error");
}

} // namespace
} // namespace kmr::cli
