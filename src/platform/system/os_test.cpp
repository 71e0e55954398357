/*
 * Exercises the environment, directory and file helpers against the real system. Tests that touch
 * files build their own temporary directory, and environment variables and the umask are changed
 * through scoped objects so that one case does not leak into the next. Many tests walk a table of
 * inputs and expected results, and error cases compare the exact message, so rewording an error
 * breaks them. Environment, umask and working directory belong to the whole process, not to one
 * thread.
 */
#include "platform/fs/files.h"
#include "platform/fs/walk.h"
#include "platform/system/os.h"
#include "testing/pipe_release.h"
#include "testing/scoped_env.h"
#include "testing/scoped_umask.h"
#include "testing/temp_dir.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace kmr::platform::os {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

TEST(HomeDir, HomeVariableFirstThenPasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid returns storage that a later call may overwrite.
  const std::string fromDatabase = entry->pw_dir;
  struct Case {
    const char* home;
    std::string want;
  };
  // An empty HOME counts as missing, just like an unset one (nullptr), so both end in the password
  // database.
  const Case cases[] = {
      {"/somewhere/else", "/somewhere/else"},
      {"", fromDatabase},
      {nullptr, fromDatabase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    ScopedEnv env("HOME", c.home);
    EXPECT_EQ(homeDir().value(), c.want);
    // The account's own home, whatever $HOME says.
    EXPECT_EQ(accountHomeDir().value(), fromDatabase);
  }
}

// File errors name the path; one too long to read (a tree thousands of
// levels deep) is quoted by its start and its length, so the error line
// stays short.
TEST(PathError, LongPathsAreShownByTheirStartAndLength) {
  // "site" plus 10000 times "/d" makes 4 + 20000 = 20004 bytes, the length quoted in the expected
  // message below.
  const std::string deep = [] {
    std::string path = "site";
    for (int i = 0; i < 10000; ++i) {
      path += "/d";
    }
    return path;
  }();
  struct Case {
    std::string path;
    std::string want;
  };
  // The limit is 512 bytes: a path of exactly 512 is shown whole and unquoted, one of 513 is cut
  // to its first 512 and quoted with its full length. The last case counts the newline in its 601
  // bytes although the cut removes it from the text. Quotes and backslashes in a short path stay
  // as they are.
  const Case cases[] = {
      {"/x/auth.json", "open /x/auth.json: file name too long"},
      {"with \"quotes\" and \\",
       "open with \"quotes\" and \\: file name too long"},
      {std::string(512, 'a'),
       "open " + std::string(512, 'a') + ": file name too long"},
      {std::string(513, 'a'), "open \"" + std::string(512, 'a') +
                                  "\"... (513 bytes): file name too long"},
      {deep, "open \"" + deep.substr(0, 512) +
                 "\"... (20004 bytes): file name too long"},
      {std::string(600, 'a') + "\n",
       "open \"" + std::string(512, 'a') +
           "\"... (601 bytes): file name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    EXPECT_EQ(pathError("open", c.path, ENAMETOOLONG).message(), c.want);
  }
  // The message here has 6 + 512 + 20 + 18 = 556 bytes, so the bound leaves some room but would
  // catch the whole path being printed.
  EXPECT_LT(pathError("open", deep, ENAMETOOLONG).message().size(), 600u);
}

TEST(CacheDir, AbsoluteXdgCacheHomeElseHome) {
  // The trailing slash checks the joining: the expected paths have a single separator before
  // ".cache".
  ScopedEnv home("HOME", "/home/u/");
  struct Case {
    const char* xdg;
    std::string want;
  };
  // Only a value that starts with "/" is used. The relative, empty and unset ones all fall through
  // to HOME.
  const Case cases[] = {
      {"/var/cache/u/", "/var/cache/u/kelmora"},
      {"relative/cache", "/home/u/.cache/kelmora"},
      {"", "/home/u/.cache/kelmora"},
      {nullptr, "/home/u/.cache/kelmora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    ScopedEnv env("XDG_CACHE_HOME", c.xdg);
    EXPECT_EQ(cacheDir().value(), c.want);
  }
}

TEST(GetEnv, TellsUnsetFromEmpty) {
  {
    // The inner block ends the life of env, after which the variable must be unset again. That
    // holds only if KMR_OS_TEST is not set in the environment the tests are started from.
    ScopedEnv env("KMR_OS_TEST", "");
    EXPECT_EQ(getEnv("KMR_OS_TEST"), std::optional<std::string>(""));
  }
  EXPECT_EQ(getEnv("KMR_OS_TEST"), std::nullopt);
}

TEST(GetEnvOr, FallbackWhenUnsetOrEmpty) {
  struct Case {
    const char* value; // nullptr: unset
    const char* want;
  };
  // Only an empty value is replaced by the fallback; a single space is a value and comes back
  // untrimmed.
  const Case cases[] = {
      {nullptr, "fallback"},
      {"", "fallback"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {" ", " "},
  };
  for (const auto& c : cases) {
    ScopedEnv variable("KMR_ENV_TEST", c.value);
    EXPECT_EQ(getEnvOr("KMR_ENV_TEST", "fallback"), c.want)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(CurrentDir, IsAbsolute) {
  testing::TempDir dir;
  // The working directory is shared by the whole process, so it is put back before the result is
  // checked and before dir is destroyed.
  auto previous = fs::current_path();
  fs::current_path(dir.path());
  auto current = currentDir();
  fs::current_path(previous);
  // getcwd reports a path with symbolic links resolved, so the expected side goes through
  // canonical in case the temporary directory is reached by a link.
  EXPECT_EQ(current.value(), fs::canonical(dir.path()).string());
}

TEST(MakeDirs, CreatesEveryMissingLevelWithItsBits) {
  // A fixed umask makes the expected bits independent of the caller's. 022 removes nothing from
  // 0700.
  testing::ScopedUmask mask(022);
  testing::TempDir dir;
  fs::create_directory(dir.path() / "a");
  fs::permissions(dir.path() / "a", static_cast<fs::perms>(0755));
  // "a" exists already and must keep its 0755, while b and c are created with 0700. The trailing
  // slash adds no further level.
  ASSERT_TRUE(makeDirs((dir.path() / "a/b/c/").string(), 0700));
  for (const char* sub : {"a/b", "a/b/c"}) {
    EXPECT_EQ(fs::status(dir.path() / sub).permissions(),
              static_cast<fs::perms>(0700))
        << sub;
  }
  EXPECT_EQ(fs::status(dir.path() / "a").permissions(),
            static_cast<fs::perms>(0755));
  // Making it again changes nothing and succeeds.
  EXPECT_TRUE(makeDirs((dir.path() / "a/b/c").string(), 0755));
  EXPECT_EQ(fs::status(dir.path() / "a/b/c").permissions(),
            static_cast<fs::perms>(0700));
}

TEST(MakeDirs, FileInTheWayFails) {
  testing::TempDir dir;
  dir.write("f", "x");
  struct Case {
    std::string path;
    std::string want;
  };
  // Both messages name f, the component that is a file, even when the path asked for goes on to
  // f/g.
  const Case cases[] = {
      {(dir.path() / "f").string(),
       "mkdir " + (dir.path() / "f").string() + ": not a directory"},
      {(dir.path() / "f/g").string(),
       "mkdir " + (dir.path() / "f").string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto made = makeDirs(c.path, 0755);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().message(), c.want);
  }
}

TEST(ReadFile, ReadsEverythingOrNamesTheFailure) {
  testing::TempDir dir;
  const std::string big(200000, 'z');
  dir.write("big", big);
  EXPECT_EQ(readFile((dir.path() / "big").string()).value(), big);
  auto missing = readFile((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " +
                                           (dir.path() / "none").string() +
                                           ": no such file or directory");
  // A directory can be opened for reading, so its message starts with "read" where the missing
  // file's starts with "open".
  auto directory = readFile(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "read " + dir.path().string() + ": is a directory");
}

// Files that are no regular files never block the read nor fill memory, and
// a regular file beyond the limit is refused before it is read.
TEST(ReadFile, RefusesWhatIsNoRegularFileOrTooLarge) {
  testing::TempDir dir;
  const std::string pipe = (dir.path() / "pipe").string();
  ASSERT_TRUE(platform::fs::makeNamedPipe(pipe));
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
  // One byte over the limit of 1000 passed below, next to a file of exactly 1000, shows that the
  // limit itself is still allowed.
  dir.write("large", std::string(1001, 'x'));
  dir.write("small", std::string(1000, 'x'));
  std::filesystem::create_symlink(dir.path() / "small", dir.path() / "link");
  struct Case {
    const char* name;
    std::string want; // the error, or "" when the read succeeds
  };
  const Case cases[] = {
      {"pipe", "not a regular file"},
      {"zero", "not a regular file"},
      {"large", "file too large"},
      {"small", ""},
      {"link", ""}, // reading through a link is fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    testing::PipeRelease release(pipe);
    auto read = readFile(path, 1000);
    if (c.want.empty()) {
      // value_or turns a failed read into an ordinary mismatch, so the remaining cases still run.
      EXPECT_EQ(read.value_or(""), std::string(1000, 'x'));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "read " + path + ": " + c.want);
    }
  }
}

TEST(FileId, SameFileHoweverReached) {
  testing::TempDir dir;
  dir.write("a/b/f", "x");
  // The link and the spelling with "." and ".." and a doubled slash lead to one file and must give
  // one id, whereas the directory holding it must give another.
  std::filesystem::create_symlink(dir.path() / "a/b/f", dir.path() / "l");
  const std::string base = dir.path().string();
  EXPECT_EQ(fileId(base + "/a/b/f").value(), fileId(base + "/l").value());
  EXPECT_EQ(fileId(base + "/a/./b/../b//f").value(),
            fileId(base + "/l").value());
  EXPECT_NE(fileId(base + "/a/b").value(), fileId(base + "/l").value());
  EXPECT_EQ(fileId(base + "/none").error().message(),
            "stat " + base + "/none: no such file or directory");
}

TEST(HoldsDir, ComparesDirectoriesByIdentity) {
  testing::TempDir dir;
  dir.write("home/you/project/x", "x");
  dir.write("other/x", "x");
  std::filesystem::create_symlink(dir.path() / "home", dir.path() / "h");
  const std::string base = dir.path().string();
  // The inner directory is reached through the link h, while several cases spell it through home.
  // A comparison of path text would find no common prefix there; only identity does.
  const std::string inner = base + "/h/you";
  struct Case {
    std::string dir;
    bool holds;
  };
  // A directory holds itself as well as what lies below it, so home/you is true. project lies
  // below the inner directory, not above it, and is false.
  const Case cases[] = {
      {"/", true},
      {base, true},
      {base + "/home", true},
      {base + "/home/you", true},
      {base + "/home/you/../you/.", true},
      {base + "/h/", true},
      {base + "/home/you/project", false},
      {base + "/other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto holds = holdsDir(c.dir, inner);
    ASSERT_TRUE(holds) << holds.error().message();
    EXPECT_EQ(*holds, c.holds);
  }
  // A directory that does not exist yields an error, not an answer of false: the Result itself is
  // tested here, where the loop looks at the value inside it.
  EXPECT_FALSE(holdsDir(base + "/none", inner));
}

} // namespace
} // namespace kmr::platform::os
