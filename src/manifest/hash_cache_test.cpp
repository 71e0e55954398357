#include "manifest/hash_cache.h"
#include "manifest/manifest.h"
#include "platform/base/context.h"
#include "platform/fs/files.h"
#include "platform/fs/walk.h"
#include "platform/system/os.h"
#include "platform/system/sha256.h"
#include "testing/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kmr::manifest {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Small enough for tests to wait out, larger than a file-time tick.
constexpr auto kTestMargin = 30ms;

HashCacheSettings settingsIn(const stdfs::path& dir) {
  return HashCacheSettings{dir.string(), kTestMargin};
}

// One line per entry: "<path> <hash> <size> <type>".
std::string describe(const Manifest& manifest) {
  std::string out;
  for (const Manifest::Entry entry : manifest) {
    out += std::string(entry.path) + " " + entry.hash() + " " +
           std::to_string(entry.size) + " " + std::string(entry.type) + "\n";
  }
  return out;
}

void writeFile(const stdfs::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string readFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return std::move(contents).str();
}

// A tree whose files are cached with wrong hashes under their true stamps,
// in a cache file dated an hour ahead: whenever such a cache is trusted,
// Build reports the wrong hashes.
class PoisonedCache {
public:
  PoisonedCache() {
    root_ = platform::fs::cleanPath(dir_.path().string()) + "/site";
    for (const char* name : {"a.txt", "b/c.txt"}) {
      dir_.write(std::string("site/") + name, name);
    }
    keys_ = {"/a.txt", "/b/c.txt"};
  }

  const std::string& root() const { return root_; }
  stdfs::path cacheDir() const { return dir_.path() / "cache"; }
  std::string cachePath() const {
    return hashCachePath(cacheDir().string(), root_);
  }
  // The cache of the tree for `forRoot`, with entries for `others` (keys
  // after the tree's own, ascending) besides.
  std::string bytes(std::string_view forRoot,
                    const std::vector<std::string>& others = {}) const {
    std::vector<CachedHash> entries;
    for (const auto& key : keys_) {
      auto stamp = platform::os::regularFileStamp(root_ + key);
      entries.push_back(CachedHash{key, stamp.value(), {}}); // all zeros
    }
    for (const auto& key : others) {
      entries.push_back(CachedHash{key, {}, {}});
    }
    return detail::encodeHashCache(forRoot, entries);
  }
  // Writes `data` as the cache file (0600, dated ahead) at `path`.
  void place(const stdfs::path& path, std::string_view data) const {
    stdfs::create_directories(path.parent_path());
    writeFile(path, data);
    stdfs::permissions(path,
                       stdfs::perms::owner_read | stdfs::perms::owner_write);
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now() + 1h);
  }
  // The hash Build gives a.txt with the cache.
  std::string hashOfA() const {
    auto built = Build(platform::Context(), root_, {}, settingsIn(cacheDir()));
    EXPECT_TRUE(built) << built.error().message();
    return built ? built->manifest.at("/a.txt").Hash : "";
  }

private:
  testing::TempDir dir_;
  std::string root_;
  std::vector<std::string> keys_;
};

const std::string kPoison(64, '0');
const std::string kTrueHashOfA = platform::sha256Hex("a.txt");

// A damaged copy that still carries a valid trailing checksum.
std::string resealed(std::string data, std::size_t at, char value) {
  data.resize(data.size() - kHashCacheSumBytes);
  data[at] = value;
  const std::uint64_t sum = hashCacheChecksum(data);
  for (std::size_t i = 0; i < kHashCacheSumBytes; ++i) {
    data += static_cast<char>((sum >> (8 * i)) & 0xff);
  }
  return data;
}

// The checksum of a cache written in pieces is the one of its bytes whole,
// wherever the pieces end.
TEST(HashCache, ChecksumOfPiecesIsTheChecksumOfTheWhole) {
  std::string data;
  for (int i = 0; i < 40; ++i) {
    data += static_cast<char>(i * 37 + 11);
  }
  for (std::size_t length = 0; length <= data.size(); ++length) {
    const std::string_view bytes = std::string_view(data).substr(0, length);
    const std::uint64_t whole = hashCacheChecksum(bytes);
    for (std::size_t first = 0; first <= length; ++first) {
      for (std::size_t second = first; second <= length; ++second) {
        detail::CacheChecksum sum(length);
        sum.update(bytes.substr(0, first));
        sum.update(bytes.substr(first, second - first));
        sum.update(bytes.substr(second));
        ASSERT_EQ(sum.finish(), whole)
            << length << " split at " << first << ", " << second;
      }
    }
  }
  EXPECT_NE(hashCacheChecksum("abcdefgh"), hashCacheChecksum("abcdefgi"));
  EXPECT_NE(hashCacheChecksum("abc"),
            hashCacheChecksum(std::string("abc\0", 4)));
}

TEST(HashCache, UsesOnlyAnIntactPrivateCacheOfItsVersionAndRoot) {
  struct Case {
    const char* name;
    std::function<void(const PoisonedCache&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"intact",
       [](const PoisonedCache& p) {
         p.place(p.cachePath(), p.bytes(p.root()));
       },
       kPoison},
      {"other version",
       [](const PoisonedCache& p) {
         p.place(p.cachePath(), resealed(p.bytes(p.root()), 8, 1));
       },
       kTrueHashOfA},
      {"damaged",
       [](const PoisonedCache& p) {
         std::string data = p.bytes(p.root());
         data[data.size() - 40] ^= 1;
         p.place(p.cachePath(), data);
       },
       kTrueHashOfA},
      {"truncated",
       [](const PoisonedCache& p) {
         std::string data = p.bytes(p.root());
         p.place(p.cachePath(), data.substr(0, data.size() - 1));
       },
       kTrueHashOfA},
      {"another root's",
       [](const PoisonedCache& p) {
         p.place(p.cachePath(), p.bytes("/elsewhere"));
       },
       kTrueHashOfA},
      {"writable by the group",
       [](const PoisonedCache& p) {
         p.place(p.cachePath(), p.bytes(p.root()));
         stdfs::permissions(p.cachePath(), stdfs::perms::group_write,
                            stdfs::perm_options::add);
       },
       kTrueHashOfA},
      {"in a directory writable by the group",
       [](const PoisonedCache& p) {
         p.place(p.cachePath(), p.bytes(p.root()));
         stdfs::permissions(p.cacheDir(), stdfs::perms::group_write,
                            stdfs::perm_options::add);
       },
       kTrueHashOfA},
      {"in a directory writable by all",
       [](const PoisonedCache& p) {
         p.place(p.cachePath(), p.bytes(p.root()));
         stdfs::permissions(p.cacheDir(), stdfs::perms::all);
       },
       kTrueHashOfA},
      {"in a directory reached through a link",
       [](const PoisonedCache& p) {
         const auto real = p.cacheDir().parent_path() / "real-cache";
         p.place(hashCachePath(real.string(), p.root()), p.bytes(p.root()));
         stdfs::create_directory_symlink(real, p.cacheDir());
       },
       kTrueHashOfA},
      {"a link to an intact one",
       [](const PoisonedCache& p) {
         const auto target = p.cacheDir() / "elsewhere";
         p.place(target, p.bytes(p.root()));
         stdfs::create_symlink(target, p.cachePath());
       },
       kTrueHashOfA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoisonedCache poisoned;
    c.arrange(poisoned);
    EXPECT_EQ(poisoned.hashOfA(), c.want);
  }
}

// A cache cut short by another program while a run uses it (a clean-up
// tool, a home on a network file system) is no fault of the run: it goes
// on with the cache as it was read.
TEST(HashCache, ACacheCutShortWhileInUseIsReadAsItWas) {
  PoisonedCache poisoned;
  poisoned.place(poisoned.cachePath(), poisoned.bytes(poisoned.root()));
  HashCache cache(settingsIn(poisoned.cacheDir()), poisoned.root());
  ASSERT_TRUE(cache.answers());
  stdfs::resize_file(poisoned.cachePath(), 0);

  for (const char* key : {"/a.txt", "/b/c.txt"}) {
    auto hashed = cache.hash(platform::Context(), key, poisoned.root() + key);
    ASSERT_TRUE(hashed) << hashed.error().message();
    EXPECT_EQ(hashed->Hash, kPoison) << key;
  }
}

// Keys of `count` entries after the tree's own, `length` bytes each.
std::vector<std::string> otherKeys(std::size_t count, std::size_t length) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = "/z/" + std::to_string(1000000000 + i);
    key.resize(length, 'x');
    keys.push_back(std::move(key));
  }
  return keys;
}

// The cache's size follows the tree it describes: a large tree's cache is
// trusted (one of 70 MB, 210,000 files with long names), while a file
// larger than its entries justify is not read as a cache.
TEST(HashCache, SizeBoundedByTheEntriesItHolds) {
  struct Case {
    const char* name;
    std::function<std::string(const PoisonedCache&)> bytes;
    std::string want;
  };
  const Case cases[] = {
      {"70 MB for 210,000 files",
       [](const PoisonedCache& p) {
         auto data = p.bytes(p.root(), otherKeys(210000, 250));
         EXPECT_GT(data.size(), 64u * 1024 * 1024);
         return data;
       },
       kPoison},
      {"longer than its entries justify",
       [](const PoisonedCache& p) {
         return p.bytes(p.root(), otherKeys(1, 3000));
       },
       kTrueHashOfA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoisonedCache poisoned;
    poisoned.place(poisoned.cachePath(), c.bytes(poisoned));
    EXPECT_EQ(poisoned.hashOfA(), c.want);
  }
}

// A file left out by identity (the credentials) stays out when its hash
// comes from the cache, where it was never opened.
TEST(HashCache, FilesLeftOutStayOutOnACacheHit) {
  PoisonedCache poisoned;
  poisoned.place(poisoned.cachePath(), poisoned.bytes(poisoned.root()));
  auto id = platform::os::fileId(poisoned.root() + "/a.txt");
  ASSERT_TRUE(id);
  const platform::os::FileId leftOut[] = {*id};
  auto built = Build(platform::Context(), poisoned.root(), leftOut,
                     settingsIn(poisoned.cacheDir()));
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_FALSE(built->manifest.contains("/a.txt"));
  EXPECT_EQ(built->manifest.at("/b/c.txt").Hash, kPoison); // served cached
}

TEST(HashCache, NotTrustedWhenOwnedByAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file away";
  }
  PoisonedCache poisoned;
  poisoned.place(poisoned.cachePath(), poisoned.bytes(poisoned.root()));
  ASSERT_EQ(::chown(poisoned.cachePath().c_str(), 1, 1), 0);
  EXPECT_EQ(poisoned.hashOfA(), kTrueHashOfA);

  // The user's own file in a directory of another user.
  PoisonedCache inOtherDir;
  inOtherDir.place(inOtherDir.cachePath(), inOtherDir.bytes(inOtherDir.root()));
  ASSERT_EQ(::chown(inOtherDir.cacheDir().c_str(), 1, 1), 0);
  EXPECT_EQ(inOtherDir.hashOfA(), kTrueHashOfA);
}

TEST(HashCache, ReplacesALinkOrPipeAtItsPathWithoutUsingIt) {
  PoisonedCache poisoned;
  const auto target = poisoned.cacheDir() / "target";
  poisoned.place(target, "kept as it is");
  stdfs::create_symlink(target, poisoned.cachePath());
  EXPECT_EQ(poisoned.hashOfA(), kTrueHashOfA);
  EXPECT_EQ(readFile(target), "kept as it is");
  EXPECT_TRUE(
      stdfs::is_regular_file(stdfs::symlink_status(poisoned.cachePath())));

  stdfs::remove(poisoned.cachePath());
  ASSERT_TRUE(platform::fs::makeNamedPipe(poisoned.cachePath()));
  auto built =
      std::async(std::launch::async, [&] { return poisoned.hashOfA(); });
  if (built.wait_for(10s) != std::future_status::ready) {
    // Free the blocked reader so that the test can end.
    ::close(::open(poisoned.cachePath().c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "a named pipe at the cache path blocked the build";
  }
  EXPECT_EQ(built.get(), kTrueHashOfA);
  EXPECT_TRUE(
      stdfs::is_regular_file(stdfs::symlink_status(poisoned.cachePath())));
}

TEST(HashCache, KeepsItsDirectoryAndFilePrivate) {
  PoisonedCache poisoned;
  stdfs::create_directories(poisoned.cacheDir());
  stdfs::permissions(poisoned.cacheDir(), stdfs::perms::all);
  const mode_t oldMask = ::umask(0);
  const std::string hash = poisoned.hashOfA();
  ::umask(oldMask);
  EXPECT_EQ(hash, kTrueHashOfA);
  EXPECT_EQ(stdfs::status(poisoned.cacheDir()).permissions(),
            stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status(poisoned.cachePath()).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST(HashCache, NeverFailsTheBuild) {
  testing::TempDir dir;
  dir.write("site/a.txt", "a.txt");
  const auto blocker = dir.write("not-a-dir", "x");
  stdfs::create_directory(dir.path() / "real");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const std::string cacheDirs[] = {
      blocker.string(),               // the directory cannot be made
      (blocker / "below").string(),   // nor its parent
      (dir.path() / "link").string(), // a link is not a private directory
  };
  for (const auto& cacheDir : cacheDirs) {
    SCOPED_TRACE(cacheDir);
    auto built = Build(platform::Context(), (dir.path() / "site").string(), {},
                       HashCacheSettings{cacheDir, kTestMargin});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->manifest.at("/a.txt").Hash, kTrueHashOfA);
  }
  EXPECT_EQ(readFile(blocker), "x");
  EXPECT_TRUE(stdfs::is_empty(dir.path() / "real"));
}

TEST(HashCache, KeepsTheCachesWrittenLast) {
  PoisonedCache poisoned;
  const auto dir = poisoned.cacheDir();
  stdfs::create_directories(dir / "sub");
  const auto longAgo = stdfs::file_time_type::clock::now() - 24h;
  for (std::size_t i = 0; i < kMaxCacheFiles + 5; ++i) {
    const auto old = dir / (std::to_string(i) + ".hashes");
    writeFile(old, "old");
    stdfs::last_write_time(old, longAgo + i * 1min);
  }
  writeFile(dir / "notes.txt", "not a cache");
  // What killed runs left of caches being written, one long ago.
  const std::string leftOver = "." + std::string(64, 'a') + ".hashes.tmp-";
  writeFile(dir / (leftOver + "0123456789abcdef"), "half a cache");
  stdfs::last_write_time(dir / (leftOver + "0123456789abcdef"), longAgo);
  writeFile(dir / (leftOver + "fedcba9876543210"), "being written");
  poisoned.hashOfA();

  std::vector<std::string> caches;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (entry.path().extension() == ".hashes") {
      caches.push_back(entry.path().filename().string());
    }
  }
  std::sort(caches.begin(), caches.end());
  EXPECT_EQ(caches.size(), kMaxCacheFiles);
  for (const char* gone : {"0.hashes", "1.hashes", "2.hashes", "3.hashes",
                           "4.hashes", "5.hashes"}) {
    EXPECT_FALSE(std::binary_search(caches.begin(), caches.end(), gone))
        << gone;
  }
  EXPECT_TRUE(stdfs::exists(poisoned.cachePath()));
  EXPECT_TRUE(stdfs::exists(dir / "notes.txt"));
  EXPECT_TRUE(stdfs::exists(dir / "sub"));
  EXPECT_FALSE(stdfs::exists(dir / (leftOver + "0123456789abcdef")));
  EXPECT_TRUE(stdfs::exists(dir / (leftOver + "fedcba9876543210")));
}

// Sets the modification time of `path` to `ns` nanoseconds after the epoch.
void setModified(const std::string& path, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns / 1'000'000'000),
                              static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The racy rule: a file changed too shortly before the cache was written is
// hashed again even when its stamp is the one cached, and a file changed too
// shortly before a run is not cached at all.
TEST(HashCache, RecentlyChangedFilesAreHashedAgain) {
  PoisonedCache poisoned;
  const std::int64_t changed =
      platform::os::regularFileStamp(poisoned.root() + "/a.txt")->changedNs;
  const std::int64_t margin = std::chrono::nanoseconds(kTestMargin).count();
  for (const auto& [written, want] :
       {std::pair{changed + margin / 2, kTrueHashOfA},
        std::pair{changed + 2 * margin, kPoison}}) {
    poisoned.place(poisoned.cachePath(), poisoned.bytes(poisoned.root()));
    setModified(poisoned.cachePath(), written);
    EXPECT_EQ(poisoned.hashOfA(), want);
  }

  auto cachedKeys = [&] {
    std::vector<std::string> keys;
    const std::string bytes = readFile(poisoned.cachePath());
    for (const auto& entry : detail::decodeHashCache(bytes, poisoned.root())
                                 .value_or(std::vector<CachedHash>{})) {
      keys.emplace_back(entry.key);
    }
    return keys;
  };
  stdfs::remove(poisoned.cachePath());
  // Both files were written moments ago: well within a minute, and before
  // the run began.
  for (auto wait : {std::chrono::nanoseconds(1min), 0ns}) {
    auto built = Build(platform::Context(), poisoned.root(), {},
                       HashCacheSettings{poisoned.cacheDir().string(), wait});
    ASSERT_TRUE(built);
    EXPECT_EQ(built->manifest.at("/a.txt").Hash, kTrueHashOfA);
    EXPECT_EQ(cachedKeys(),
              wait == 0ns ? (std::vector<std::string>{"/a.txt", "/b/c.txt"})
                          : std::vector<std::string>{});
  }
}

// Random edits between runs, some waited out and some not: the manifest
// built with the cache is, every time, the one built without it. Half of the
// caches are dated an hour ahead, as if written long after the files were
// looked at, so that only the stamps tell an edited file.
TEST(HashCache, ManifestIsAlwaysTheOneWithoutCache) {
  testing::TempDir dir;
  const stdfs::path root = dir.path() / "site";
  const HashCacheSettings settings = settingsIn(dir.path() / "cache");
  const std::string cachePath =
      hashCachePath(settings.dir, platform::fs::cleanPath(root.string()));
  std::mt19937 random(20261215);
  auto pick = [&](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random);
  };
  auto bytes = [&](std::size_t size) {
    std::string out(size, '\0');
    for (char& c : out) {
      c = static_cast<char>(pick(256));
    }
    return out;
  };
  const std::vector<std::string> names = {"a",   "b",     "c",  "d/e",
                                          "d/f", "g/h/i", "g/j"};
  auto anyFile = [&]() -> std::optional<stdfs::path> {
    std::vector<stdfs::path> files;
    for (const auto& name : names) {
      if (stdfs::exists(root / name)) {
        files.push_back(root / name);
      }
    }
    if (files.empty()) {
      return std::nullopt;
    }
    return files[pick(static_cast<int>(files.size()))];
  };
  for (const auto& name : names) {
    dir.write("site/" + name, bytes(pick(2000)));
  }

  using Edit = std::function<void(const stdfs::path&)>;
  const Edit edits[] = {
      [&](const stdfs::path& p) { writeFile(p, bytes(pick(2000))); },
      [&](const stdfs::path& p) {
        stdfs::resize_file(p, stdfs::file_size(p) / 2);
      },
      // The same size, and the old modification time put back, as a file
      // system counting whole seconds would show a rewrite within a second.
      [&](const stdfs::path& p) {
        const auto when = stdfs::last_write_time(p);
        writeFile(p, bytes(stdfs::file_size(p)));
        stdfs::last_write_time(p, when);
      },
      // Replaced by another file (new inode) of the same size and time.
      [&](const stdfs::path& p) {
        const auto when = stdfs::last_write_time(p);
        const stdfs::path temp = p.string() + ".new";
        writeFile(temp, bytes(stdfs::file_size(p)));
        stdfs::last_write_time(temp, when);
        stdfs::rename(temp, p);
      },
      // Renamed over another name, which then holds this file's inode.
      [&](const stdfs::path& p) {
        const stdfs::path to = root / names[pick(names.size())];
        if (to != p) {
          stdfs::create_directories(to.parent_path());
          stdfs::rename(p, to);
        }
      },
      [&](const stdfs::path& p) { stdfs::remove(p); },
  };
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    for (int n = pick(4); n > 0; --n) {
      if (auto file = anyFile(); file && pick(8) != 0) {
        edits[pick(std::size(edits))](*file);
      } else {
        const stdfs::path p = root / names[pick(names.size())];
        stdfs::create_directories(p.parent_path());
        writeFile(p, bytes(pick(2000)));
      }
    }
    if (pick(2) == 0) {
      std::this_thread::sleep_for(kTestMargin + 10ms);
    }
    auto cached = Build(platform::Context(), root.string(), {}, settings);
    auto plain = Build(platform::Context(), root.string());
    ASSERT_TRUE(cached && plain);
    ASSERT_EQ(describe(cached->manifest), describe(plain->manifest));
    ASSERT_EQ(cached->localPaths, plain->localPaths);
    if (pick(2) == 0 && stdfs::exists(cachePath)) {
      stdfs::last_write_time(cachePath,
                             stdfs::file_time_type::clock::now() + 1h);
    }
  }
}

} // namespace
} // namespace kmr::manifest
