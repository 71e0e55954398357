#include "manifest/content_types.h"
#include "manifest/hash_file.h"
#include "manifest/manifest.h"
#include "platform/fs/walk.h"
#include "platform/system/sha256.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace kmr::manifest {
namespace {

namespace stdfs = std::filesystem;

const std::string kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<std::string> keys(const Manifest& manifest) {
  std::vector<std::string> out;
  for (const Manifest::Entry entry : manifest) {
    out.emplace_back(entry.path);
  }
  return out;
}

// Whether permission bits stop this process from reading (they do not stop
// root, which these tests usually run as).
bool permissionsBind(const testing::TempDir& dir) {
  const auto probe = dir.write("probe", "x");
  stdfs::permissions(probe, stdfs::perms::none);
  const bool readable = std::ifstream(probe).is_open();
  stdfs::remove(probe);
  return !readable;
}

TEST(Build, SelectsHashesAndTypesTheFilesThatTakePart) {
  testing::TempDir dir;
  const auto root = dir.path() / "site";
  // Files that take part, with their contents.
  const std::map<std::string, std::string> kept = {
      {"index.html", "<h1>hi</h1>"},
      {"assets/app.js", "console.log(1)"},
      {"assets/logo.PNG", "png"},
      {".gitignore", "tmp/\n"},
      {"sub/.kmrignore", "never read as rules\n"},
      {"lib/build", "a file named build"},
      {"Node_Modules/y.js", "y"},
      {".github/workflow.yml", "on: push"},
      {".DS_Store", "ds"},
      {".env.example", "KEY="},
      {".env/config.json", "{}"},
      {"empty.txt", ""},
      {"dup1.txt", "same"},
      {"dup/dup2.txt", "same"},
  };
  for (const auto& [path, contents] : kept) {
    dir.write("site/" + path, contents);
  }
  // Left out: the root's ignore file (CRLF lines), ignored and skipped
  // directories at any depth, secrets, links, a named pipe.
  dir.write("site/.kmrignore", "# rules\r\n*.log\r\nbuild/\r\n/private\r\n");
  for (const char* path :
       {"sub/debug.log", "build/out.js", "deep/er/build/x", "tmp/a",
        "private/p.txt", "a/b/c/node_modules/x.js", "node_modules/m.js",
        ".git/config", ".next/n", ".kmr/k", ".kelmora/project.json", ".env",
        ".env/.env.local", "id_rsa.pub", "server.pem", "deep/.npmrc"}) {
    dir.write("site/" + std::string(path), "left out");
  }
  stdfs::create_symlink(root / "index.html", root / "link-to-file");
  stdfs::create_symlink(root / "assets", root / "link-to-dir");
  // Opening the pipe would block: the build must not even try.
  ASSERT_TRUE(platform::fs::makeNamedPipe((root / "pipe").string()));

  auto built = Build(platform::Context(), root.string());
  ASSERT_TRUE(built) << built.error().message();

  std::vector<std::string> wantKeys;
  for (const auto& [path, contents] : kept) {
    wantKeys.push_back("/" + path);
  }
  std::sort(wantKeys.begin(), wantKeys.end());
  EXPECT_EQ(keys(built->manifest), wantKeys);

  for (const auto& [path, contents] : kept) {
    SCOPED_TRACE(path);
    const File& file = built->manifest.at("/" + path);
    EXPECT_EQ(file.Hash, platform::sha256Hex(contents));
    EXPECT_EQ(file.Size, static_cast<std::int64_t>(contents.size()));
    EXPECT_EQ(file.Type, ContentType(path));
    EXPECT_EQ(built->localPaths.at("/" + path), (root / path).string());
  }
  for (const Manifest::Entry entry : built->manifest) {
    EXPECT_TRUE(stdfs::is_regular_file(built->localPaths.at(entry.path)));
  }
  EXPECT_EQ(built->manifest.at("/index.html").Type, "text/html; charset=utf-8");
  EXPECT_EQ(built->manifest.at("/assets/app.js").Type,
            "application/javascript");
  EXPECT_EQ(built->manifest.at("/empty.txt").Hash, kEmptyHash);

  // Equal contents: two entries, one hash.
  EXPECT_EQ(built->manifest.at("/dup1.txt").Hash,
            built->manifest.at("/dup/dup2.txt").Hash);
  const auto hashes = Hashes(built->manifest);
  EXPECT_EQ(hashes.size(), kept.size() - 1);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
}

TEST(Build, Roots) {
  testing::TempDir dir;
  dir.write("node_modules/pkg/index.js", "x");
  dir.write("site/a.txt", "a");
  dir.write("star/.kmrignore", "*\n");
  dir.write("star/a.txt", "a");
  dir.write("star/d/b.txt", "b");
  const auto file = dir.write("file.txt", "f");
  stdfs::create_symlink(dir.path() / "site", dir.path() / "link");
  const std::string base = dir.path().string();

  struct Case {
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {file.string(), {}},  // the root itself is never recorded
      {base + "/link", {}}, // nor followed when it is a link
      {base + "/node_modules", {"/pkg/index.js"}}, // never tested itself
      {base + "/star", {}}, // "*" leaves out everything below the root
      {base + "/site/../site/", {"/a.txt"}},
  };
  for (const auto& c : cases) {
    auto built = Build(platform::Context(), c.root);
    ASSERT_TRUE(built) << c.root << ": " << built.error().message();
    EXPECT_EQ(keys(built->manifest), c.want) << c.root;
  }
  // Local paths are the cleaned root joined with the relative path.
  EXPECT_EQ(Build(platform::Context(), base + "/site/../site/")
                ->localPaths.at("/a.txt"),
            base + "/site/a.txt");

  auto missing = Build(platform::Context(), base + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "lstat " + base + "/missing: no such file or directory");
}

// A repository that ships its output directory as a link to the user's
// keys: however the directory is written, nothing of theirs is taken in.
TEST(Build, RootReachedThroughALinkTakesInNothing) {
  testing::TempDir dir;
  dir.write("keys/credentials", "[default]\naws_secret_access_key = x\n");
  dir.write("keys/site/index.html", "<p>keys</p>");
  dir.write("repo/real/index.html", "<p>real</p>");
  stdfs::create_symlink(dir.path() / "keys", dir.path() / "repo/dist");
  stdfs::create_symlink(dir.path() / "keys", dir.path() / "repo/up");
  const auto saved = stdfs::current_path();
  stdfs::current_path(dir.path() / "repo");
  for (const char* root : {"dist", "dist/", "dist/.", "./dist//", "dist/./",
                           "real/../dist/", "up/site", "up/site/"}) {
    SCOPED_TRACE(root);
    auto built = Build(platform::Context(), root);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_TRUE(built->manifest.empty());
  }
  for (const char* root : {"real", "real/", "./real/."}) {
    SCOPED_TRACE(root);
    auto built = Build(platform::Context(), root);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(keys(built->manifest), std::vector<std::string>{"/index.html"});
    EXPECT_EQ(built->localPaths.at("/index.html"), "real/index.html");
  }
  stdfs::current_path(saved);
}

// The root's .gitignore is written for git, whose "**" crosses directories:
// a Flutter project's template keeps the Android signing passwords out at
// any depth, and so does the deploy.
TEST(Build, GitignoreDoubleAsteriskLeavesOutAtAnyDepth) {
  testing::TempDir dir;
  dir.write("app/.gitignore",
            "**/android/key.properties\n**/ios/Flutter/.last_build_id\n"
            "/build/\nlogs/**\ndocs/**/draft.md\n");
  for (const char* path :
       {"android/key.properties", "packages/pay/android/key.properties",
        "ios/Flutter/.last_build_id", "build/web/main.dart.js", "logs/a/b.txt",
        "docs/draft.md", "docs/2024/06/draft.md"}) {
    dir.write("app/" + std::string(path), "left out");
  }
  for (const char* path : {"android/app/build.gradle", "lib/main.dart",
                           "web/build/x.js", "docs/final.md", "logs.txt"}) {
    dir.write("app/" + std::string(path), "kept");
  }
  auto built = Build(platform::Context(), (dir.path() / "app").string());
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(keys(built->manifest),
            (std::vector<std::string>{
                "/.gitignore", "/android/app/build.gradle", "/docs/final.md",
                "/lib/main.dart", "/logs.txt", "/web/build/x.js"}));
}

// Rules that cannot be read would deploy what they leave out: the build
// fails instead.
TEST(Build, IgnoreFileTooLargeToReadFailsTheBuild) {
  testing::TempDir dir;
  dir.write("site/dump.sql", "secret rows");
  std::string rules = "*.sql\n";
  rules.resize(1024 * 1024 + 1, '#');
  dir.write("site/.gitignore", rules);
  const auto root = dir.path() / "site";
  auto built = Build(platform::Context(), root.string());
  ASSERT_FALSE(built) << "took in " << keys(built->manifest).size();
  EXPECT_EQ(built.error().message(),
            "ignore file " + (root / ".gitignore").string() +
                " is larger than 1 MiB: its rules cannot be read");
}

TEST(Build, RelativeRootGivesRelativeLocalPaths) {
  testing::TempDir dir;
  dir.write("site/x/y.css", "body{}");
  const auto saved = stdfs::current_path();
  stdfs::current_path(dir.path());
  auto built = Build(platform::Context(), "site");
  stdfs::current_path(saved);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(keys(built->manifest), std::vector<std::string>{"/x/y.css"});
  EXPECT_EQ(built->localPaths.at("/x/y.css"), "site/x/y.css");
  EXPECT_EQ(built->manifest.at("/x/y.css").Type, "text/css; charset=utf-8");
}

// A directory whose path leaves only a few bytes before the system's path
// limit: an entry with a longer name inside it can be made (relative to it)
// but never opened or listed through its full path, whoever runs the test.
class BeyondPathLimit : public ::testing::Test {
protected:
  static constexpr std::size_t kDeepLength = 4088;

  void SetUp() override {
    std::string path = (dir_.path() / "site").string();
    while (path.size() < kDeepLength) {
      path += '/';
      path += std::string(std::min<std::size_t>(200, kDeepLength - path.size()),
                          'd');
    }
    // One level at a time: creating many levels at once trips over the
    // limit in the library.
    for (std::size_t at = path.find('/', dir_.path().string().size() + 1);
         at != std::string::npos; at = path.find('/', at + 1)) {
      stdfs::create_directory(path.substr(0, at));
    }
    stdfs::create_directory(path);
    deep_ = path;
  }

  // Makes files ("f name") and directories ("d name", with a file inside)
  // in the deep directory.
  void make(const std::vector<std::string>& entries) {
    const auto saved = stdfs::current_path();
    stdfs::current_path(deep_);
    for (const auto& entry : entries) {
      const std::string name = entry.substr(2);
      if (entry[0] == 'd') {
        stdfs::create_directory(name);
        std::ofstream(name + "/inside.txt") << "x";
      } else {
        std::ofstream(name) << "x";
      }
    }
    stdfs::current_path(saved);
  }

  std::string root() const { return (dir_.path() / "site").string(); }

  // The error for the entry `name` in the deep directory: a path that long
  // is shown by its start and its length in bytes, which tells the entries
  // apart here.
  std::string tooLong(const std::string& name) const {
    return fmt::format("open \"{}\"... ({} bytes): file name too long",
                       deep_.substr(0, 512), deep_.size() + 1 + name.size());
  }

  testing::TempDir dir_;
  std::string deep_;
};

TEST_F(BeyondPathLimit, FirstErrorInWalkOrderWins) {
  dir_.write("site/.kmrignore", "*.log\nbuild-output/\n");
  // Files that hash fine before and after the deep directory ("d..."), so
  // that workers are busy while the walk goes on.
  for (int i = 0; i < 200; ++i) {
    dir_.write("site/a-data/" + std::to_string(i) + ".bin",
               std::string(4096, 'x'));
    dir_.write("site/z-data/" + std::to_string(i) + ".bin",
               std::string(4096, 'y'));
  }
  struct Case {
    std::vector<std::string> entries;
    std::string failing; // the entry that fails, "" for none
  };
  const Case cases[] = {
      // Never opened or listed: skipped, ignored, secret.
      {{"d node_modules", "d build-output", "f credentials.pem",
        "f debug-output.log"},
       ""},
      {{"f unreadable-file.txt"}, "unreadable-file.txt"},
      {{"d subdirectory-x"}, "subdirectory-x"},
      {{"f aaaa-first-fail.txt", "f zzzz-later-failure.txt"},
       "aaaa-first-fail.txt"},
      {{"d aaaa-unlistable", "f zzzz-unreadable.txt"}, "aaaa-unlistable"},
      {{"f aaaa-unreadable.txt", "d zzzz-unlistable"}, "aaaa-unreadable.txt"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(deep_);
    stdfs::create_directory(deep_);
    make(c.entries);
    SCOPED_TRACE(c.entries.front());
    // Repeated: the outcome must not depend on which worker gets there
    // first.
    for (int round = 0; round < 3; ++round) {
      auto built = Build(platform::Context(), root());
      if (c.failing.empty()) {
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_EQ(built->manifest.size(), 400u);
      } else {
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), tooLong(c.failing));
      }
    }
  }
}

TEST(Build, PermissionDenied) {
  testing::TempDir dir;
  if (!permissionsBind(dir)) {
    GTEST_SKIP() << "permission bits do not stop this user (root)";
  }
  const auto locked = dir.write("site/locked.txt", "x");
  const auto secret = dir.write("site/locked.pem", "x");
  const auto ignored = dir.write("site/locked.log", "x");
  dir.write("site/.kmrignore", "*.log\nclosed-but-ignored/\n");
  dir.write("site/node_modules/m.js", "x");
  dir.write("site/closed-but-ignored/c", "x");
  for (const auto& path :
       {locked, secret, ignored, dir.path() / "site/node_modules",
        dir.path() / "site/closed-but-ignored"}) {
    stdfs::permissions(path, stdfs::perms::none);
  }
  const std::string root = (dir.path() / "site").string();

  auto built = Build(platform::Context(), root);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(),
            "open " + locked.string() + ": permission denied");

  stdfs::remove(locked);
  built = Build(platform::Context(), root);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(built->manifest.empty()); // all left out, none opened

  dir.write("site/open/x", "x");
  stdfs::permissions(dir.path() / "site/open", stdfs::perms::none);
  built = Build(platform::Context(), root);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(),
            "open " + root + "/open: permission denied");
}

// A file left out by identity stays out however the walk reaches it: under
// its own name, as a hard link under another name, below a root written
// another way. Links to it are never followed anyway.
TEST(Build, FilesLeftOutByIdentity) {
  testing::TempDir dir;
  const auto secret =
      dir.write("home/.config/kelmora/auth.json", "{\"key\":1}");
  dir.write("home/.config/kelmora/other.json", "{}");
  stdfs::create_hard_link(secret, dir.path() / "home/copy.json");
  stdfs::create_symlink(secret, dir.path() / "home/link.json");
  const auto id = platform::os::fileId(secret.string());
  ASSERT_TRUE(id);
  const std::string home = (dir.path() / "home").string();
  struct Case {
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {home, {"/.config/kelmora/other.json"}},
      {home + "/.config/../.config/kelmora/.", {"/other.json"}},
      {(dir.path() / "home/.config/kelmora").string(), {"/other.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto built = Build(platform::Context(), c.root, std::span(&*id, 1));
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(keys(built->manifest), c.want);
  }
  // Without it the same walk takes it in.
  EXPECT_EQ(
      keys(Build(platform::Context(), home)->manifest),
      (std::vector<std::string>{"/.config/kelmora/auth.json",
                                "/.config/kelmora/other.json", "/copy.json"}));
}

// An interrupt ends the walk and the hashing at once, whatever the tree:
// a file far too large to hash in time, or many files each matched against
// 50,000 wildcard rules.
TEST(Build, CancellationEndsTheWalkAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> make;
  };
  const Case cases[] = {
      {"a 64 GiB file",
       [](const testing::TempDir& d) {
         const auto big = d.write("site/big.bin", "");
         stdfs::resize_file(big, std::uintmax_t{64} << 30); // sparse
       }},
      {"50,000 wildcard rules",
       [](const testing::TempDir& d) {
         std::string rules;
         for (int i = 0; i < 50000; ++i) {
           rules += fmt::format("a*b*c*z{}*t\n", i);
         }
         d.write("site/.kmrignore", rules);
         for (int i = 0; i < 2000; ++i) {
           d.write(fmt::format("site/d{}/abcabcabcabcabcabcabcabc{}.txt",
                               i % 20, i),
                   "x");
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading the holes of a sparse file on disk fills the page cache, and
    // a single read can then stall for over 100 ms in the kernel, where no
    // interrupt reaches it. In memory (tmpfs, where the system has one) the
    // holes read at once, so the time measured is the walk's own.
    std::optional<testing::ScopedEnv> inMemory;
    if (stdfs::is_directory("/dev/shm")) {
      inMemory.emplace("TMPDIR", "/dev/shm");
    }
    testing::TempDir dir;
    inMemory.reset();
    c.make(dir);
    platform::Context ctx;
    // The walk's own end is timed where it happens, not when this thread
    // next runs, which on a busy machine can be much later.
    std::chrono::steady_clock::time_point ended;
    auto running = std::async(std::launch::async, [&] {
      auto built = Build(ctx, (dir.path() / "site").string());
      ended = std::chrono::steady_clock::now();
      return built;
    });
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(200)),
              std::future_status::timeout);
    const auto cancelled = std::chrono::steady_clock::now();
    ctx.cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(120)),
              std::future_status::ready);
    // Uncancelled, either walk runs for over a minute; a second leaves room
    // for a busy machine's scheduling and still fails a walk that ignores
    // the cancellation.
    EXPECT_LT(ended - cancelled, std::chrono::seconds(1));
    auto built = running.get();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "context canceled");
  }
}

TEST(HashFile, StreamsFilesLargerThanOneRead) {
  testing::TempDir dir;
  // Several reads' worth, with a tail that fills no whole read.
  std::string contents(3 * 256 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) {
    contents[i] = static_cast<char>(i * 131 % 251);
  }
  const auto path = dir.write("big.bin", contents).string();
  for (int round = 0; round < 2; ++round) { // the hashing state is reused
    auto hashed = hashFile(platform::Context(), path);
    ASSERT_TRUE(hashed) << hashed.error().message();
    EXPECT_EQ(hashed->Hash, platform::sha256Hex(contents));
    EXPECT_EQ(hashed->Size, static_cast<std::int64_t>(contents.size()));
  }
  auto missing = hashFile(platform::Context(), path + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + path + ".missing: no such file or directory");
  // A directory opens but cannot be read.
  auto directory = hashFile(platform::Context(), dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "read " + dir.path().string() + ": is a directory");
}

TEST(Manifest, HashesAreDistinctAndAscending) {
  const std::string a(64, 'a');
  const std::string b = "0f" + std::string(62, 'b');
  const std::string c = "e0" + std::string(62, 'c');
  const Manifest manifest = {
      {"/c", {b, 1, "t"}},
      {"/a", {c, 1, "t"}},
      {"/b", {a, 1, "t"}},
      {"/d", {b, 1, "t"}},
  };
  std::vector<std::string> texts;
  for (const Digest& digest : Hashes(manifest)) {
    texts.push_back(hashText(digest));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{b, a, c}));
  EXPECT_TRUE(Hashes(Manifest{}).empty());

  // Many digests, some sharing their leading bytes and some repeated, come
  // out as a comparison sort orders them.
  Manifest many;
  std::set<Digest> expected;
  for (int i = 0; i < 5000; ++i) {
    Digest digest = *digestOf(platform::sha256Hex(std::to_string(i % 4000)));
    if (i % 7 == 0) {
      digest[0] = 0xab; // a crowded bucket, ordered by the later bytes
      digest[1] = 0xcd;
    }
    expected.insert(digest);
    many.append("/f" + std::to_string(i), "t").fill(digest, 1);
  }
  many.seal();
  const auto sorted = Hashes(many);
  EXPECT_EQ(sorted, std::vector<Digest>(expected.begin(), expected.end()));
}

// Entries are read back in path order with what was put in, however they
// were appended: the walk appends by name within each directory, which is
// not the byte order of whole paths ("/a.txt" before "/a/b").
TEST(Manifest, EntriesInPathOrderWithTheirValues) {
  const std::string h1 = platform::sha256Hex("1");
  const std::string h2 = platform::sha256Hex("2");
  Manifest manifest;
  const std::pair<std::string, File> appended[] = {
      {"/a/b", {h1, 7, "text/plain"}},
      {"/a.txt", {h2, 0, "text/html"}},
      {"/a-", {h1, 1LL << 40, "text/plain"}},
      {"/gone", {h2, 3, "x/y"}},
      {"/\xff\x01", {h2, 9, ""}},
  };
  for (const auto& [path, file] : appended) {
    auto pending = manifest.append(path, file.Type);
    pending.fill(*digestOf(file.Hash), file.Size);
    if (path == "/gone") {
      pending.drop();
    }
  }
  manifest.seal();
  EXPECT_EQ(keys(manifest),
            (std::vector<std::string>{"/a-", "/a.txt", "/a/b", "/\xff\x01"}));
  EXPECT_FALSE(manifest.contains("/gone"));
  EXPECT_EQ(manifest.at("/a-").Size, 1LL << 40);
  EXPECT_EQ(manifest.at("/a.txt").Hash, h2);
  EXPECT_EQ(manifest.at("/a.txt").Type, "text/html");
  EXPECT_EQ(manifest.at("/\xff\x01").Type, "");
  EXPECT_THROW(manifest.at("/nope"), std::out_of_range);
  const Manifest copy = manifest; // its own text, the same entries
  EXPECT_EQ(copy, manifest);
  EXPECT_EQ(copy.at("/a/b").Hash, h1);
}

TEST(Manifest, DigestsReadOnlyHashTexts) {
  const std::string good = platform::sha256Hex("x");
  ASSERT_TRUE(digestOf(good));
  EXPECT_EQ(hashText(*digestOf(good)), good);
  std::string upper = good;
  upper[0] = 'A';
  upper[1] = 'F';
  for (const std::string& bad :
       {std::string(), good.substr(1), good + "0", upper,
        std::string(63, '0') + "g", std::string(63, '0') + " "}) {
    EXPECT_FALSE(digestOf(bad)) << bad;
  }
}

} // namespace
} // namespace kmr::manifest

namespace kmr::manifest {
namespace {

// Counts what Build reports, from its several threads.
class CountingObserver final : public HashObserver {
public:
  void fileFound() override { ++found; }
  void bytesHashed(std::int64_t n) override {
    ++pieces;
    bytes += n;
  }
  void fileHashed() override { ++hashed; }
  std::atomic<int> found{0};
  std::atomic<int> hashed{0};
  std::atomic<int> pieces{0};
  std::atomic<std::int64_t> bytes{0};
};

TEST(Build, TellsTheObserverOfEveryFileThatTakesPart) {
  testing::TempDir dir;
  const auto root = dir.path() / "site";
  std::int64_t total = 0;
  for (int i = 0; i < 100; ++i) {
    std::string contents(static_cast<std::size_t>(i * 7), 'x');
    dir.write("site/d" + std::to_string(i % 5) + "/f" + std::to_string(i),
              contents);
    total += i * 7;
  }
  dir.write("site/.env", "SECRET=1");       // never read
  dir.write("site/node_modules/x.js", "x"); // never entered

  CountingObserver observer;
  auto built =
      Build(platform::Context(), root.string(), {}, std::nullopt, &observer);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->manifest.size(), 100u);
  EXPECT_EQ(observer.found, 100);
  EXPECT_EQ(observer.hashed, 100);
  EXPECT_EQ(observer.bytes, total);
}

// A file is hashed by its path after its directory was listed, on another
// thread: should someone put a link in its place, or in the place of its
// directory, meanwhile, what the link leads to is read but never taken in,
// and Build fails. The observer, told of each file as it is found and before
// it is hashed, stands in for the other writer.
TEST(Build, FileOrDirectoryReplacedByALinkAfterListingFailsTheBuild) {
  struct Case {
    const char* name;
    std::string file;    // the one file of the tree, below "site"
    std::string swapped; // replaced by a link to the same name in "secrets"
    bool neverRead;      // the link is refused before anything is read
  };
  const Case cases[] = {
      {"the file", "notes.txt", "notes.txt", true},
      {"its directory", "assets/notes.txt", "assets", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("secrets/notes.txt", "PRIVATE KEY");
    dir.write("secrets/assets/notes.txt", "PRIVATE KEY");
    dir.write("site/" + c.file, "notes");
    const auto root = dir.path() / "site";
    class Swapper final : public HashObserver {
    public:
      std::function<void()> swap;
      void fileFound() override { swap(); }
      void bytesHashed(std::int64_t n) override { bytes += n; }
      std::atomic<std::int64_t> bytes{0};
      void fileHashed() override {}
    } observer;
    observer.swap = [&] {
      stdfs::rename(root / c.swapped, dir.path() / "moved");
      stdfs::create_symlink(dir.path() / "secrets" / c.swapped,
                            root / c.swapped);
    };
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(cached ? "with a hash cache" : "without a cache");
      std::optional<HashCacheSettings> cache;
      if (cached) {
        cache = HashCacheSettings{(dir.path() / "cache").string()};
      }
      observer.bytes = 0;
      auto built =
          Build(platform::Context(), root.string(), {}, cache, &observer);
      ASSERT_FALSE(built) << "took in " << keys(built->manifest).size();
      EXPECT_EQ(built.error().message(),
                "open " + (root / c.file).string() +
                    ": replaced while the tree was walked");
#ifndef _WIN32
      if (c.neverRead) {
        EXPECT_EQ(observer.bytes, 0);
      }
#endif
      // As it was, for the next round.
      stdfs::remove(root / c.swapped);
      stdfs::rename(dir.path() / "moved", root / c.swapped);
    }
  }
}

// The bytes of one large file are told while it is read, not once at its
// end, so that the progress of a deploy moves while the file is hashed.
// Files the hash cache answers for count with their whole size.
TEST(Build, TellsTheObserverOfBytesWhileALargeFileIsRead) {
  testing::TempDir dir;
  const auto root = dir.path() / "site";
  constexpr std::int64_t kLarge = 3 * 1024 * 1024 + 5;
  dir.write("site/large.bin",
            std::string(static_cast<std::size_t>(kLarge), 'x'));

  // Records, at each report, the bytes told so far and whether the file
  // was already done.
  class PieceObserver final : public HashObserver {
  public:
    void fileFound() override {}
    void bytesHashed(std::int64_t n) override {
      told += n;
      toldBeforeDone.push_back(done ? -1 : told);
    }
    void fileHashed() override { done = true; }
    std::int64_t told = 0;
    bool done = false;
    std::vector<std::int64_t> toldBeforeDone;
  };
  PieceObserver observer;
  auto built =
      Build(platform::Context(), root.string(), {}, std::nullopt, &observer);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(observer.done);
  EXPECT_EQ(observer.told, kLarge);
  ASSERT_GE(observer.toldBeforeDone.size(), 2u);
  for (const std::int64_t told : observer.toldBeforeDone) {
    EXPECT_GT(told, 0) << "bytes told after the file was done";
  }
  EXPECT_LT(observer.toldBeforeDone.front(), kLarge);

  // A second build through the hash cache reads nothing and still counts
  // the file's bytes. The cache trusts only files left alone for its
  // margin before the build.
  const auto cacheDir = dir.path() / "cache";
  const HashCacheSettings settings{cacheDir.string(),
                                   std::chrono::milliseconds(30)};
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CountingObserver first;
  ASSERT_TRUE(Build(platform::Context(), root.string(), {}, settings, &first));
  CountingObserver second;
  ASSERT_TRUE(Build(platform::Context(), root.string(), {}, settings, &second));
  EXPECT_EQ(first.bytes, kLarge);
  EXPECT_GE(first.pieces, 2);
  EXPECT_EQ(second.bytes, kLarge);
  EXPECT_EQ(second.pieces, 1); // the whole size at once: nothing was read
  EXPECT_EQ(second.hashed, 1);
}

} // namespace
} // namespace kmr::manifest
