// The Windows side of the walk and of the path forms: backslashes, volume
// names, UTF-16 names in UTF-8 byte order, reparse points never entered.
#include "platform/base/context.h"
#include "platform/fs/files.h"
#include "platform/fs/walk.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace kmr::platform::fs {
namespace {

// Writes a file whose relative path is UTF-8 (a narrow path would be read in
// the ANSI code page).
void writeUtf8(const kmr::testing::TempDir& dir, std::string_view relative) {
  const auto path =
      dir.path() /
      std::filesystem::path(std::u8string(relative.begin(), relative.end()));
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(FsWindows, CleanPathUsesBackslashesAndKeepsTheVolume) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"a/b\\c", "a\\b\\c"},
      {"a\\.\\b\\..\\c\\", "a\\c"},
      {"C:\\x\\..\\..\\y", "C:\\y"},
      {"C:/x//y/", "C:\\x\\y"},
      {"C:", "C:."},
      {"C:x\\..", "C:."},
      {"\\\\host\\share\\a\\..\\b", "\\\\host\\share\\b"},
      {"..\\a\\..\\..", "..\\.."},
      {"", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(joinPath("C:\\Users\\x", ".config/kelmora"),
            "C:\\Users\\x\\.config\\kelmora");
}

TEST(FsWindows, BaseNameReadsBothSeparatorsAndLeavesOutTheVolume) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"C:\\Users\\me\\site", "site"},
      {"C:\\Users\\me\\site\\", "site"},
      {"C:/Users/me/site/", "site"},
      {"C:\\", "\\"},
      {"", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.want) << c.in;
  }
}

// Names sorted by their UTF-8 bytes, not by UTF-16 units: U+FF5E (EF BD 9E)
// comes before U+1F600 (F0 9F 98 80), whose UTF-16 form (D83D DE00) sorts
// first. Relative paths use "/", walked paths backslashes.
TEST(FsWindows, WalksInUtf8ByteOrderWithBackslashPaths) {
  kmr::testing::TempDir dir;
  writeUtf8(dir, "d/\xF0\x9F\x98\x80.txt");
  writeUtf8(dir, "d/\xEF\xBD\x9E.txt");
  writeUtf8(dir, "d/caf\xC3\xA9.txt");
  const std::string root = dir.path().string();
  std::vector<std::string> relative;
  std::vector<std::string> paths;
  auto walked = walk(Context(), root, [&](const Entry& entry) -> Result<Visit> {
    relative.emplace_back(entry.relative);
    paths.emplace_back(entry.path);
    return Visit::Continue;
  });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(relative, (std::vector<std::string>{".", "d", "d/caf\xC3\xA9.txt",
                                                "d/\xEF\xBD\x9E.txt",
                                                "d/\xF0\x9F\x98\x80.txt"}));
  EXPECT_EQ(paths[2], cleanPath(root) + "\\d\\caf\xC3\xA9.txt");
}

// A linked directory is a reparse point: reported, never entered.
TEST(FsWindows, LinkedDirectoryIsNotEntered) {
  kmr::testing::TempDir dir;
  dir.write("target/inside.txt", "x");
  // Directory links need no privilege in developer mode. (Wine 8 reports
  // success and makes none.)
  if (!CreateSymbolicLinkW((dir.path() / "link").c_str(),
                           (dir.path() / "target").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY |
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      GetFileAttributesW((dir.path() / "link").c_str()) ==
          INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no directory links here: error " << GetLastError();
  }
  std::vector<std::string> relative;
  auto walked = walk(Context(), dir.path().string(),
                     [&](const Entry& entry) -> Result<Visit> {
                       relative.emplace_back(entry.relative);
                       if (entry.relative == "link") {
                         EXPECT_NE(entry.kind, Kind::Directory);
                         EXPECT_NE(entry.kind, Kind::Regular);
                       }
                       return Visit::Continue;
                     });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(relative, (std::vector<std::string>{".", "link", "target",
                                                "target/inside.txt"}));
}

// However the root is written, a linked directory among its elements is
// never entered: the root counts as the link, as when the link is given.
TEST(FsWindows, LinkAmongTheRootsElementsIsNeverEntered) {
  kmr::testing::TempDir dir;
  dir.write("keys/credentials", "x");
  dir.write("keys/inner/index.html", "x");
  if (!CreateSymbolicLinkW((dir.path() / "dist").c_str(),
                           (dir.path() / "keys").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY |
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      GetFileAttributesW((dir.path() / "dist").c_str()) ==
          INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no directory links here: error " << GetLastError();
  }
  const std::string base = dir.path().string();
  for (const char* spelling :
       {"\\dist", "\\dist\\", "\\dist\\.", "\\.\\dist\\\\", "/dist/",
        "\\keys\\..\\dist\\", "\\dist\\inner", "\\dist\\inner\\"}) {
    SCOPED_TRACE(spelling);
    std::vector<std::string> relative;
    auto walked = walk(Context(), base + spelling,
                       [&](const Entry& entry) -> Result<Visit> {
                         relative.emplace_back(entry.relative);
                         EXPECT_NE(entry.kind, Kind::Directory);
                         return Visit::Continue;
                       });
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(relative, (std::vector<std::string>{"."}));
  }
}

// The listing gives each file the identity that opening it gives, so that
// a file opened later by its path can be checked against it.
TEST(FsWindows, ListedFilesHaveTheIdentityOpeningGives) {
  kmr::testing::TempDir dir;
  dir.write("a.txt", "x");
  dir.write("sub/b.txt", "y");
  int files = 0;
  auto walked = walk(Context(), dir.path().string(),
                     [&](const Entry& entry) -> Result<Visit> {
                       if (entry.kind == Kind::Regular) {
                         ++files;
                         auto opened = os::fileId(entry.path);
                         EXPECT_TRUE(opened) << entry.path;
                         if (!opened) {
                           return Visit::Continue;
                         }
                         EXPECT_NE(entry.id, nullptr) << entry.path;
                         if (entry.id != nullptr) {
                           EXPECT_EQ(*entry.id, *opened) << entry.path;
                         }
                       }
                       return Visit::Continue;
                     });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(files, 2);
}

// A link put in the place of a directory after its parent was listed is
// not entered: the walk fails.
TEST(FsWindows, LinkPutInPlaceOfADirectoryWhileWalkingIsNeverEntered) {
  kmr::testing::TempDir dir;
  dir.write("keys/credentials", "x");
  dir.write("site/assets/app.js", "x");
  const std::string base = dir.path().string();
  bool linked = true;
  std::vector<std::string> relative;
  auto walked = walk(
      Context(), base + "\\site", [&](const Entry& entry) -> Result<Visit> {
        relative.emplace_back(entry.relative);
        if (entry.relative == "assets") {
          std::filesystem::rename(dir.path() / "site" / "assets",
                                  dir.path() / "assets.old");
          linked =
              CreateSymbolicLinkW(
                  (dir.path() / "site" / "assets").c_str(),
                  (dir.path() / "keys").c_str(),
                  SYMBOLIC_LINK_FLAG_DIRECTORY |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
              GetFileAttributesW((dir.path() / "site" / "assets").c_str()) !=
                  INVALID_FILE_ATTRIBUTES;
        }
        return Visit::Continue;
      });
  if (!linked) {
    GTEST_SKIP() << "no directory links here: error " << GetLastError();
  }
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(),
            "open " + cleanPath(base + "\\site\\assets") +
                ": replaced while the tree was walked");
  EXPECT_EQ(relative, (std::vector<std::string>{".", "assets"}));
}

TEST(FsWindows, MissingRootNamesTheOperation) {
  auto walked =
      walk(Context(), "Z:\\no\\such\\root",
           [](const Entry&) -> Result<Visit> { return Visit::Continue; });
  ASSERT_FALSE(walked);
  EXPECT_TRUE(
      walked.error().message().starts_with("lstat Z:\\no\\such\\root: "))
      << walked.error().message();
}

} // namespace
} // namespace kmr::platform::fs
