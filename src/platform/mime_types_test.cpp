/*
 * Tests the media type code in three steps: one type for one extension, then a whole text, then
 * the choice among several files. The first two work on strings in memory, while the last needs
 * real paths in a temporary directory.
 */
#include "platform/mime_types.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::platform::mime {
namespace {

TEST(MimeTypes, AcceptedType) {
  struct Case {
    std::string extension;
    std::string type;
    std::optional<std::string> want;
  };
  // The rows cover types that are rewritten, kept or refused. In the "variant=GFM" row the added
  // charset comes first because parameters are written in name order.
  const Case cases[] = {
      {".png", "image/png", "image/png"},
      {".PNG", "Image/PNG", "Image/PNG"}, // non-text types are kept as written
      {".txt", "text/plain", "text/plain; charset=utf-8"},
      {".htm", "text/HTML", "text/html; charset=utf-8"},
      {".csv", "text/csv; charset=latin1", "text/csv; charset=latin1"},
      {".md", "text/markdown;variant=GFM",
       "text/markdown; charset=utf-8; variant=GFM"},
      {".q", "text/x;note=\"a b\"", "text/x; charset=utf-8; note=\"a b\""},
      {".T", "Text/plain", "Text/plain"}, // the "text/" test is exact
      {".js", "text/plain", std::nullopt},
      {".js", "text/plain; charset=utf-8", std::nullopt},
      {".js", "text/javascript", "text/javascript; charset=utf-8"},
      {".mjs", "text/plain", "text/plain; charset=utf-8"},
      {".x", "image", std::nullopt},
      {".x", "image/", std::nullopt},
      {".x", "/png", std::nullopt},
      {".x", "image/png extra", std::nullopt},
      {".x", "text/plain;charset", std::nullopt},
      {".x", "text/plain;a=1;a=2", std::nullopt},
      {".x", "text/plain;a=\"open", std::nullopt},
      {".x", "image/png;", "image/png;"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.extension + " " + c.type);
    EXPECT_EQ(acceptedType(c.extension, c.type), c.want);
  }
}

TEST(MimeTypes, ParsesLinesFieldsAndComments) {
  // "# conf def" must add no extensions, "application/x-lonely" has none to register, and
  // "bogus-type" lacks a subtype. The last line ends without a newline and must still count.
  const std::string text = "# comment line\n"
                           "image/png\t\tpng\n"
                           "text/plain txt text # conf def\r\n"
                           "application/x-lonely\n"
                           "\n"
                           "   # indented comment\n"
                           "image/x-odd  ODD\n"
                           "bogus-type foo\n"
                           "image/webp webp";
  const auto got = parseMimeTypes(text);
  const std::vector<std::pair<std::string, std::string>> want = {
      {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".ODD", "image/x-odd"},
      {".webp", "image/webp"},
  };
  // Has to be an ASSERT: with fewer results than expected, the loop would index past the end of
  // `got`.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].extension, want[i].first);
    EXPECT_EQ(got[i].type, want[i].second);
  }
}

TEST(MimeTypes, FirstReadableFileOnly) {
  testing::TempDir dir;
  // These strings own the characters that the string_views in `files` point to, so they must
  // outlive the call.
  const auto missing = (dir.path() / "missing").string();
  const auto directory = dir.path().string(); // reading a directory fails
  const auto first = dir.write("first.types", "image/a aaa\n").string();
  const auto second = dir.write("second.types", "image/b bbb\n").string();

  // Two unreadable paths come first to show that they are passed over; ".bbb" would appear if
  // reading went on after `first`.
  const std::string_view files[] = {missing, directory, first, second};
  const auto got = readRegistrations(files);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].extension, ".aaa");

  // When no file can be read, the result is an empty list.
  const std::string_view none[] = {missing};
  EXPECT_TRUE(readRegistrations(none).empty());
}

} // namespace
} // namespace kmr::platform::mime
