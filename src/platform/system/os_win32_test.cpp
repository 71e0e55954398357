// The Windows side of the operating-system helpers: the home directory from
// %USERPROFILE%, files replaced with MoveFileExW, the class registry's
// content types.
#include "platform/fs/atomic_file.h"
#include "platform/fs/files.h"
#include "platform/system/os.h"
#include "platform/text/mime_types.h"
#include "testing/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <windows.h>

namespace kmr::platform {
namespace {

// Sets %USERPROFILE% for one test and puts the old value back.
class ScopedProfile {
public:
  explicit ScopedProfile(const wchar_t* value) {
    wchar_t buffer[1024];
    DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buffer, 1024);
    if (n > 0 && n < 1024) {
      old_ = std::wstring(buffer, n);
    }
    // A null value deletes the variable, which is how a test asks for an unset one.
    SetEnvironmentVariableW(L"USERPROFILE", value);
  }
  ~ScopedProfile() {
    // Without a saved value the variable is deleted again.
    SetEnvironmentVariableW(L"USERPROFILE", old_ ? old_->c_str() : nullptr);
  }

private:
  std::optional<std::wstring> old_;
};

TEST(OsWindows, HomeDirIsUserProfile) {
  {
    ScopedProfile profile(L"C:\\Users\\Zo\u00eb");
    auto home = os::homeDir();
    ASSERT_TRUE(home);
    // U+00EB is one UTF-16 unit but the two bytes C3 AB in UTF-8, so this also checks the
    // conversion.
    EXPECT_EQ(*home, "C:\\Users\\Zo\xC3\xAB");
  }
  // The cast gives both list elements the same type; a bare nullptr would leave the loop's list
  // type undeducible.
  for (const wchar_t* value : {L"", static_cast<const wchar_t*>(nullptr)}) {
    ScopedProfile profile(value);
    auto home = os::homeDir();
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message(), "%userprofile% is not defined");
  }
}

TEST(OsWindows, ReplaceFileSwapsTheWholeTextAndLeavesNoTemporaryFile) {
  kmr::testing::TempDir dir;
  // The old text is longer, so overwriting it in place without truncating would leave a visible
  // tail.
  const auto path = dir.write("auth.json", "old text, longer than the new");
  ASSERT_TRUE(replaceFile(path.string(), "{\n}", 0600, FileBits::Exactly,
                          Links::Follow));
  auto text = os::readFile(path.string());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n}");
  // Counts the directory's entries: auth.json alone must remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // The parent directory "no" does not exist, so no file can be created there.
  const std::string missing = (dir.path() / "no" / "auth.json").string();
  auto failed =
      replaceFile(missing, "x", 0600, FileBits::Exactly, Links::Follow);
  ASSERT_FALSE(failed);
  // Only the start of the message is compared, as the rest is the reason for the failure.
  EXPECT_TRUE(failed.error().message().starts_with("open " + missing + ": "))
      << failed.error().message();
}

TEST(OsWindows, MakeDirsMakesEveryMissingLevel) {
  kmr::testing::TempDir dir;
  const std::string deep = (dir.path() / "a" / "b" / "c").string();
  ASSERT_TRUE(os::makeDirs(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  ASSERT_TRUE(os::makeDirs(deep, 0700)); // existing: nothing to do
  const auto file = dir.write("f", "x");
  // An existing path is accepted only if it is a directory; a file in its place is an error.
  EXPECT_FALSE(os::makeDirs(file.string(), 0700));
}

// The class registry knows .png and .html on every Windows (and in Wine's
// default prefix); their types come as registered.
TEST(OsWindows, ContentTypesComeFromTheClassRegistry) {
  auto registrations = mime::systemRegistrations();
  // Returns the first match, or "" when the extension is not registered, which then fails the
  // comparison.
  auto typeOf = [&](std::string_view extension) -> std::string {
    for (const auto& r : registrations) {
      if (r.extension == extension) {
        return r.type;
      }
    }
    return "";
  };
  EXPECT_EQ(typeOf(".png"), "image/png");
  EXPECT_EQ(typeOf(".html"), "text/html");
  for (const auto& r : registrations) {
    // Checked on every entry: a dot followed by at least one character, so a bare "." does not
    // pass.
    EXPECT_TRUE(r.extension.size() >= 2 && r.extension[0] == '.')
        << r.extension;
  }
}

} // namespace
} // namespace kmr::platform
