/*
 * Checks InputFile against real files in a temporary directory: contents and size, the wording of
 * open errors, and that an open file stays the same file when its path is replaced. The tests
 * share readAll, which reads from the current position to the end.
 */
#include "platform/fs/input_file.h"
#include "testing/temp_dir.h"
#ifdef _WIN32
#include "platform/text/wide_text.h"
#endif

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace kmr::platform {
namespace {

// Needs a chunk above 0: a read of 0 bytes returns 0, which would pass for the end of the file.
std::string readAll(InputFile& file, std::size_t chunk) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    auto n = file.read(buffer.data(), buffer.size());
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) {
      return out;
    }
    out.append(buffer.data(), *n);
  }
}

TEST(InputFile, SizeReadAndRewind) {
  kmr::testing::TempDir dir;
  // Covers an empty file, a single byte and one longer than a chunk: 100000 bytes are 24 chunks of
  // 4096 and 1696 more, or 14285 chunks of 7 and 5 more.
  for (const std::string& contents :
       {std::string(), std::string("x"), std::string(100000, 'k')}) {
    SCOPED_TRACE(contents.size());
    auto path = dir.write("f", contents).string();
    auto file = InputFile::open(path);
    ASSERT_TRUE(file) << file.error().message();
    auto size = file->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, static_cast<std::int64_t>(contents.size()));
    EXPECT_EQ(readAll(*file, 4096), contents);
    ASSERT_TRUE(file->rewind());
    EXPECT_EQ(readAll(*file, 7), contents);
  }
}

// The system's own words for a missing file and a missing path.
#ifdef _WIN32
const std::string kNoFile = win32::errorText(2); // ERROR_FILE_NOT_FOUND
const std::string kNoPath = win32::errorText(3); // ERROR_PATH_NOT_FOUND
#else
const std::string kNoFile = "no such file or directory";
const std::string kNoPath = kNoFile;
#endif

TEST(InputFile, OpenErrorsNameTheOperationAndPath) {
  kmr::testing::TempDir dir;
  const std::string absent = (dir.path() / "absent.css").string();
  auto file = InputFile::open(absent);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + absent + ": " + kNoFile);

  // An empty path leaves nothing between "open " and the colon.
  auto empty = InputFile::open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "open : " + kNoPath);
}

// The size comes from the open file: replacing the path afterwards does not
// change what is sent.
TEST(InputFile, SizeIsOfTheOpenFile) {
#ifdef _WIN32
  GTEST_SKIP() << "a deleted file that is still open keeps its name (Wine, "
                  "older Windows)";
#endif
  kmr::testing::TempDir dir;
  auto path = dir.write("f", "four").string();
  auto file = InputFile::open(path);
  ASSERT_TRUE(file);
  // On POSIX systems removing the name leaves the contents in place while a descriptor is open, so
  // the 4 old bytes are expected, not the 20 new ones.
  std::filesystem::remove(path);
  dir.write("f", "a longer replacement");
  EXPECT_EQ(file->size().value_or(-1), 4);
  EXPECT_EQ(readAll(*file, 16), "four");
}

} // namespace
} // namespace kmr::platform
