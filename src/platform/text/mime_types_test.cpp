/*
 * Checks the mime.types parser against one text that mixes its line forms, and the file reader
 * against real files in a temporary directory. Both tests check the number of registrations as
 * well as their contents, so an extra one fails too.
 */
#include "platform/text/mime_types.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::platform::mime {
namespace {

TEST(MimeTypes, ParsesLinesFieldsAndComments) {
  // Two tabs count as one separator, a lone type and an empty line register nothing, and the last
  // line has no newline.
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
  const std::vector<std::pair<std::string, std::string>> want =
      {
          {".png", "image/png"},   {".txt", "text/plain"},
          {".text", "text/plain"}, {".ODD", "image/x-odd"},
          {".foo", "bogus-type"}, // as registered: the deploy judges types
          {".webp", "image/webp"},
      };
  // Stops here on a mismatch, so that the loop never indexes past got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].extension, want[i].first);
    EXPECT_EQ(got[i].type, want[i].second);
  }
}

TEST(MimeTypes, FirstReadableFileOnly) {
  testing::TempDir dir;
  const auto missing = (dir.path() / "missing").string();
  const auto directory = dir.path().string(); // reading a directory fails
  const auto first = dir.write("first.types", "image/a aaa\n").string();
  const auto second = dir.write("second.types", "image/b bbb\n").string();

  // Two unreadable entries come first: the reader must pass over both, then stop before second.
  const std::string_view files[] = {missing, directory, first, second};
  const auto got = readRegistrations(files);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].extension, ".aaa");

  const std::string_view none[] = {missing};
  EXPECT_TRUE(readRegistrations(none).empty());
}

} // namespace
} // namespace kmr::platform::mime
