#include "platform/fs/walk.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <vector>

namespace kmr::platform::fs {
namespace {

namespace stdfs = std::filesystem;

const char* kindName(Kind kind) {
  switch (kind) {
  case Kind::Regular:
    return "file";
  case Kind::Directory:
    return "dir";
  case Kind::Symlink:
    return "link";
  case Kind::Other:
    return "other";
  }
  return "?";
}

// Every visit as "<relative> <kind>", continuing everywhere.
std::vector<std::string> visits(const std::string& root,
                                Status* status = nullptr) {
  std::vector<std::string> seen;
  auto result = walk(Context(), root, [&](const Entry& e) -> Result<Visit> {
    seen.push_back(std::string(e.relative) + " " + kindName(e.kind));
    return Visit::Continue;
  });
  if (status != nullptr) {
    *status = result;
  } else {
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }
  return seen;
}

TEST(Walk, DepthFirstInByteOrderWithKindsAndNoLinkFollowed) {
  testing::TempDir dir;
  const auto root = dir.path() / "root";
  dir.write("root/a/c", "");
  dir.write("root/a.b", "");
  dir.write("root/B", "");
  dir.write("root/_", "");
  dir.write("root/\xc3\xa9", ""); // é sorts after every ASCII name
  dir.write("elsewhere/inside", "");
  stdfs::create_symlink(dir.path() / "elsewhere", root / "dirlink");
  stdfs::create_symlink(root / "B", root / "filelink");
  ASSERT_TRUE(makeNamedPipe((root / "pipe").string()));

  const std::vector<std::string> want = {
      ". dir",      "B file",        "_ file",       "a dir",
      "a/c file",   "a.b file",      "dirlink link", "filelink link",
      "pipe other", "\xc3\xa9 file",
  };
  EXPECT_EQ(visits(root.string()), want);
}

// Asked for stamps, the walk gives each regular file the stamp an
// examination of its path gives (where the listing can tell it); never to
// anything else, and never unasked.
TEST(Walk, StampsRegularFilesWhenAsked) {
  testing::TempDir dir;
  const auto root = dir.path() / "root";
  dir.write("root/a/file", "12345");
  dir.write("root/b", "");
  stdfs::create_symlink(root / "b", root / "link");
  ASSERT_TRUE(makeNamedPipe((root / "pipe").string()));
  for (const bool asked : {false, true}) {
    std::vector<std::string> stamped;
    auto walked = walk(
        Context(), root.string(),
        [&](const Entry& e) -> Result<Visit> {
          if (e.stamp != nullptr) {
            stamped.emplace_back(e.relative);
            EXPECT_EQ(*e.stamp, os::regularFileStamp(e.path)) << e.relative;
          }
          return Visit::Continue;
        },
        WalkOptions{.stampFiles = asked});
    ASSERT_TRUE(walked) << walked.error().message();
#ifdef _WIN32
    const bool listingStamps = false; // a listing there has no file identity
#else
    const bool listingStamps = true;
#endif
    const std::vector<std::string> want = {"a/file", "b"};
    EXPECT_EQ(stamped,
              asked && listingStamps ? want : std::vector<std::string>{});
  }
}

TEST(Walk, PathsAreTheCleanedRootJoinedWithTheRelativePath) {
  testing::TempDir dir;
  dir.write("site/sub/x", "");
  const std::string base = dir.path().string();
  std::vector<std::pair<std::string, std::string>> seen;
  auto status =
      walk(Context(), base + "//site/", [&](const Entry& e) -> Result<Visit> {
        seen.emplace_back(std::string(e.path), std::string(e.name));
        return Visit::Continue;
      });
  ASSERT_TRUE(status);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, base + "//site/"); // the root as given
  EXPECT_EQ(seen[0].second, "site");
  EXPECT_EQ(seen[1].first, base + "/site/sub");
  EXPECT_EQ(seen[2].first, base + "/site/sub/x");
  EXPECT_EQ(seen[2].second, "x");
}

TEST(Walk, SkipDirKeepsOutAndStopEnds) {
  testing::TempDir dir;
  dir.write("a/inner", "");
  dir.write("b", "");
  dir.write("c", "");
  std::vector<std::string> seen;
  auto status = walk(Context(), dir.path().string(),
                     [&](const Entry& e) -> Result<Visit> {
                       seen.emplace_back(e.relative);
                       if (e.relative == "a") {
                         return Visit::SkipDir;
                       }
                       return e.relative == "b" ? Visit::Stop : Visit::Continue;
                     });
  ASSERT_TRUE(status);
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "b"}));
}

TEST(Walk, VisitorErrorEndsTheWalk) {
  testing::TempDir dir;
  dir.write("a", "");
  dir.write("b", "");
  int calls = 0;
  auto status = walk(Context(), dir.path().string(),
                     [&](const Entry& e) -> Result<Visit> {
                       ++calls;
                       if (e.relative == "a") {
                         return fail("stop here");
                       }
                       return Visit::Continue;
                     });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "stop here");
  EXPECT_EQ(calls, 2);
}

TEST(Walk, Roots) {
  testing::TempDir dir;
  dir.write("d/x", "");
  const auto file = dir.write("file", "");
  stdfs::create_symlink(dir.path() / "d", dir.path() / "link");
  const std::string base = dir.path().string();

  EXPECT_EQ(visits(file.string()), (std::vector<std::string>{". file"}));
  EXPECT_EQ(visits(base + "/link"), (std::vector<std::string>{". link"}));

  Status status;
  EXPECT_TRUE(visits(base + "/missing", &status).empty());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "lstat " + base + "/missing: no such file or directory");
}

// However the root is written, a link among its elements never takes the
// walk elsewhere: the root counts as the link and nothing below is visited,
// as when the link itself is given. The same spellings of real directories
// are walked as ever, and errors name the root as it was given.
TEST(Walk, LinkAmongTheRootsElementsIsNeverFollowed) {
  testing::TempDir dir;
  dir.write("secrets/credentials", "key");
  dir.write("real/dist/index.html", "");
  dir.write("real/file", "");
  stdfs::create_symlink(dir.path() / "secrets", dir.path() / "real/link");
  stdfs::create_symlink(dir.path() / "real", dir.path() / "a");
  stdfs::create_symlink("../real/dist", dir.path() / "secrets/rel");
  const std::string base = dir.path().string();
  const std::vector<std::string> link = {". link"};
  const std::vector<std::string> walked = {". dir", "index.html file"};
  struct Case {
    std::string root; // relative to the temporary directory
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"real/link", link},
      {"real/link/", link},
      {"real/link/.", link},
      {"./real/link//", link},
      {"real/link/./", link},
      {"real/dist/../link/", link},
      {"real/link/../link", link},
      {"a/dist", link},
      {"a/dist/", link},
      {"./a//dist/.", link},
      {"a", link},
      {"a/", link},
      {"secrets/rel/", link},
      {"real/dist", walked},
      {"real/dist/", walked},
      {"real/dist/.", walked},
      {"./real//dist//", walked},
      {"real/link/../dist", walked}, // ".." is taken lexically
  };
  const auto saved = stdfs::current_path();
  stdfs::current_path(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(visits(c.root), c.want);
    // The same, as an absolute path.
    EXPECT_EQ(visits(base + "/" + c.root), c.want);
  }
  // A link to a link, or a root below a file, as ever.
  Status status;
  EXPECT_TRUE(visits("real/file/", &status).empty());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "lstat real/file/: not a directory");
  EXPECT_TRUE(visits("real/nothing/", &status).empty());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "lstat real/nothing/: no such file or directory");
  EXPECT_TRUE(visits("a/nothing/x", &status).empty());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "lstat a/nothing/x: no such file or directory");
  stdfs::current_path(saved);
}

// Whoever may write in the tree can put a link in the place of a directory
// after the walk examined it and before it is opened: the walk then fails,
// and nothing the link leads to is visited. The visitor stands in for the
// other writer, between the examination and the opening.
TEST(Walk, LinkPutInPlaceOfADirectoryWhileWalkingIsNeverFollowed) {
  struct Case {
    const char* name;
    std::string root;    // relative to the temporary directory
    std::string swapAt;  // the visit that swaps
    std::string swapped; // the directory replaced by a link to "secrets"
    std::string failing; // the path the error names
  };
  const Case cases[] = {
      {"a directory below the root", "site", "assets", "site/assets",
       "site/assets"},
      {"a directory deeper down", "site", "assets/deep", "site/assets/deep",
       "site/assets/deep"},
      {"the root", "site", ".", "site", "site"},
      {"an element of the root", "a/site", ".", "a", "a/site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("secrets/credentials", "key");
    dir.write("secrets/site/credentials", "key");
    dir.write("secrets/deep/credentials", "key");
    dir.write("site/assets/deep/app.js", "");
    dir.write("a/site/index.html", "");
    const std::string base = dir.path().string();
    std::vector<std::string> seen;
    auto status = walk(Context(), base + "/" + c.root,
                       [&](const Entry& e) -> Result<Visit> {
                         seen.push_back(std::string(e.relative));
                         if (e.relative == c.swapAt) {
                           stdfs::rename(dir.path() / c.swapped,
                                         dir.path() / (c.swapped + ".old"));
                           stdfs::create_symlink(dir.path() / "secrets",
                                                 dir.path() / c.swapped);
                         }
                         return Visit::Continue;
                       });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "open " + base + "/" + c.failing +
                  ": replaced while the tree was walked");
    for (const std::string& relative : seen) {
      EXPECT_EQ(relative.find("credentials"), std::string::npos) << relative;
    }
  }
}

// The elements of an absolute root that lead to where the user stands (the
// current directory and its ancestors, as the system or the shell's $PWD
// spells it) are the system's own layout, links included ("/home" leading
// to "/var/home"): "$PWD/site" is walked as "site" is. Below them, a link
// still counts as the root.
TEST(Walk, LinksAboveTheCurrentDirectoryAreTheUsers) {
  testing::TempDir dir;
  dir.write("var/home/proj/site/index.html", "");
  stdfs::create_symlink(dir.path() / "var/home", dir.path() / "home");
  const std::string base = dir.path().string();
  const std::vector<std::string> walked = {". dir", "index.html file"};
  const std::vector<std::string> link = {". link"};
  const auto saved = stdfs::current_path();
  stdfs::current_path(dir.path() / "home/proj");
  {
    // The shell entered through the link and says so in $PWD.
    testing::ScopedEnv pwd("PWD", base + "/home/proj");
    EXPECT_EQ(visits(base + "/home/proj/site"), walked);
    EXPECT_EQ(visits(base + "/home/proj/site/"), walked);
    EXPECT_EQ(visits(base + "/home/proj/"),
              (std::vector<std::string>{". dir", "site dir",
                                        "site/index.html file"}));
  }
  {
    // A $PWD that is not the current directory is not believed.
    testing::ScopedEnv pwd("PWD", base + "/home");
    EXPECT_EQ(visits(base + "/home/proj/site/"), link);
  }
  // Standing in the real directory, the link lies beside the way.
  stdfs::current_path(dir.path() / "var/home/proj");
  testing::ScopedEnv pwd("PWD", base + "/var/home/proj");
  EXPECT_EQ(visits(base + "/var/home/proj/site/"), walked);
  EXPECT_EQ(visits(base + "/home/proj/site/"), link);
  stdfs::current_path(saved);
}

// A directory whose full path is one the system can no longer open: made
// with relative paths from inside its parent. Works for root as well, where
// permission bits would not stop anything.
void makeBeyondPathMax(const stdfs::path& parent, const std::string& name) {
  const auto saved = stdfs::current_path();
  stdfs::current_path(parent);
  stdfs::create_directory(name);
  std::ofstream(name + "/f") << "x";
  stdfs::current_path(saved);
}

// A chain of directories below `base` whose path is `length` bytes long.
stdfs::path deepDir(const stdfs::path& base, std::size_t length) {
  std::string path = base.string();
  while (path.size() < length) {
    path += '/';
    path +=
        std::string(std::min<std::size_t>(
                        200, std::max<std::size_t>(1, length - path.size())),
                    'd');
  }
  stdfs::create_directories(path);
  return path;
}

TEST(Walk, DirectoryThatCannotBeListedFailsTheWalk) {
  testing::TempDir dir;
  const auto deep = deepDir(dir.path(), 4050);
  makeBeyondPathMax(deep, std::string(100, 'n'));

  Status status;
  auto seen = visits(dir.path().string(), &status);
  ASSERT_FALSE(status);
  const std::string unlistable = deep.string() + "/" + std::string(100, 'n');
  // A path of thousands of bytes is shown by its start and its length.
  ASSERT_EQ(unlistable.size(), 4151u);
  EXPECT_EQ(status.error().message(),
            "open \"" + unlistable.substr(0, 512) +
                "\"... (4151 bytes): file name too long");
  // The directory itself was visited before its listing failed.
  EXPECT_EQ(seen.back().substr(seen.back().size() - 4), " dir");

  // Kept out by the visitor, it is never listed.
  auto skipped = walk(
      Context(), dir.path().string(), [&](const Entry& e) -> Result<Visit> {
        return e.path == unlistable ? Visit::SkipDir : Visit::Continue;
      });
  EXPECT_TRUE(skipped);
}

// Runs `task` on a thread with a small stack, as a recursive walk would
// overflow it on a deep tree.
void onSmallStack(void (*task)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  struct Call {
    void (*task)(void*);
    void* arg;
  } call{task, arg};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->task(c->arg);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Walk, DeepTreeOnASmallStack) {
  testing::TempDir dir;
  // A recursive walk needs well over 128 bytes of stack per level.
  constexpr int kDepth = 600;
  std::string path = dir.path().string();
  for (int i = 0; i < kDepth; ++i) {
    path += "/d";
    stdfs::create_directory(path);
  }
  std::ofstream(path + "/leaf") << "x";

  struct Outcome {
    std::string root;
    int entries = 0;
    std::string last;
    bool ok = false;
  } outcome;
  outcome.root = dir.path().string();
  onSmallStack(
      [](void* p) {
        auto* o = static_cast<Outcome*>(p);
        auto status =
            walk(Context(), o->root, [o](const Entry& e) -> Result<Visit> {
              ++o->entries;
              o->last = std::string(e.name);
              return Visit::Continue;
            });
        o->ok = status.has_value();
      },
      &outcome);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.entries, kDepth + 2); // root, every level, the leaf
  EXPECT_EQ(outcome.last, "leaf");
}

TEST(Paths, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"/../a", "/a"},
      {"/a/b/../c/", "/a/c"},
      {"abc/def/../../..", ".."},
      {"..a/b", "..a/b"},
      {".a/.b", ".a/.b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cleanPath(in), want) << in;
  }
  EXPECT_EQ(joinPath("site/", ".kmrignore"), "site/.kmrignore");
  EXPECT_EQ(joinPath(".", "x"), "x");
  EXPECT_EQ(joinPath("", "x"), "x");
  EXPECT_EQ(joinPath("/", "x"), "/x");
}

TEST(Paths, BaseName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/site", "site"},
      {"/home/me/site/", "site"},
      {"site", "site"},
      {"/", "/"},
      {"", "."},
      {"///", "/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(baseName(in), want) << in;
  }
}

} // namespace
} // namespace kmr::platform::fs
