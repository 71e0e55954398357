/*
 * Runs replacements on real files in a temporary directory and checks what is left there: the
 * text, the permission bits, and the names in the directory, which show whether a temporary file
 * stayed behind. The fixture fixes the creation mask and gives the tests a common target path.
 * Failures are provoked with real conditions, such as a file-size limit, a missing directory or a
 * directory in the way. The mask, the size limit and the current directory belong to the whole
 * process, so the tests that change them put them back.
 */
#include "platform/fs/atomic_file.h"
#include "platform/fs/files.h"
#include "testing/temp_dir.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace kmr::platform {
namespace {

namespace fs = std::filesystem;

// stat follows links, so for a link these are the bits of the file it leads to. The mask 07777
// drops the file type.
unsigned bitsOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The order of a directory listing is unspecified; the tests compare it only with lists of one
// name.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Every test runs with the usual creation mask, so expected bits are exact.
class ReplaceFile : public ::testing::Test {
protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  // The mask is shared by the whole process, so it must not leak into other tests.
  void TearDown() override { ::umask(oldMask_); }

  testing::TempDir dir_;
  // Built from dir_, which must therefore stay declared before it.
  fs::path target_ = dir_.path() / "state.json";

private:
  mode_t oldMask_ = 0;
};

TEST_F(ReplaceFile, ChoosesPermissionBits) {
  struct Case {
    const char* name;
    std::optional<unsigned> oldBits; // none: no file yet
    FileBits rule;
    unsigned mode;
    unsigned expected;
  };
  const Case cases[] = {
      {"secret, new", std::nullopt, FileBits::Exactly, 0600, 0600},
      {"secret over a world-readable file", 0644, FileBits::Exactly, 0600,
       0600},
      {"secret over a group-writable file", 0664, FileBits::Exactly, 0600,
       0600},
      {"kept, new", std::nullopt, FileBits::KeepExisting, 0644, 0644},
      {"kept over a private file", 0600, FileBits::KeepExisting, 0644, 0600},
      {"kept over a group-writable file", 0664, FileBits::KeepExisting, 0644,
       0664},
      // The creation mask applies to new files as it always does.
      {"new, masked", std::nullopt, FileBits::KeepExisting, 0666, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, or KeepExisting would pick up the bits of the case
    // before.
    fs::remove(target_);
    if (c.oldBits) {
      // The longer old text would leave a tail behind if the file were overwritten in place
      // without being cut.
      dir_.write("state.json", "old text that is longer than the new");
      // Setting permissions is not subject to the creation mask, so 0664 really is 0664 here.
      fs::permissions(target_, static_cast<fs::perms>(*c.oldBits));
    }
    ASSERT_TRUE(replaceFile(target_.string(), "{\n  \"a\": \"b\"\n}", c.mode,
                            c.rule, Links::Follow));
    EXPECT_EQ(os::readFile(target_.string()).value(), "{\n  \"a\": \"b\"\n}");
    EXPECT_EQ(bitsOf(target_), c.expected);
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"state.json"});
  }
}

TEST_F(ReplaceFile, WritesEmptyAndBinaryContents) {
  // The length is given because the text holds a zero byte, at which a plain C string would end:
  // a, 0, b, 0xff and newline make 5.
  const std::string binary("a\0b\xff\n", 5);
  for (const std::string& contents : {std::string(), binary}) {
    ASSERT_TRUE(replaceFile(target_.string(), contents, 0600, FileBits::Exactly,
                            Links::Follow));
    EXPECT_EQ(os::readFile(target_.string()).value(), contents);
  }
}

TEST_F(ReplaceFile, FailedWriteLeavesOldFileIntact) {
  dir_.write("state.json", "old");
  fs::permissions(target_, static_cast<fs::perms>(0640));
  // A file-size limit makes write() fail part-way, like a full disk.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit oldLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  struct rlimit small = oldLimit;
  // Only the soft limit is lowered, so it can be raised again without privileges. A write of 100
  // bytes gets 8 into the file and the next call fails; with SIGXFSZ ignored, that is an error
  // instead of the end of the process.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = replaceFile(target_.string(), std::string(100, 'x'), 0644,
                            FileBits::KeepExisting, Links::Follow);
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  // Limit and handler are back before the checks, because a failing ASSERT leaves the test at
  // once.
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "write " + target_.string() + ": file too large");
  EXPECT_EQ(os::readFile(target_.string()).value(), "old");
  // 0640 differs from the 0644 asked for, so a file made anew with that mode would show.
  EXPECT_EQ(bitsOf(target_), 0640u);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"state.json"});
}

// Contents written in pieces arrive whole; a writer that fails part-way
// leaves the old file as it was, its error returned as it is, and no
// temporary file behind.
TEST_F(ReplaceFile, PiecesArriveWholeAndAFailedWriterChangesNothing) {
  // The empty piece must add nothing, and the long one exceeds the 65536 bytes readFile takes at a
  // time.
  const std::vector<std::string> pieces = {"one ", "", std::string(70000, 'x'),
                                           "end"};
  ASSERT_TRUE(replaceFileWith(
      target_.string(),
      [&](const PieceSink& sink) -> Status {
        for (const auto& piece : pieces) {
          if (auto sent = sink(piece); !sent) {
            return sent;
          }
        }
        return {};
      },
      0600, FileBits::Exactly, Links::Replace));
  EXPECT_EQ(os::readFile(target_.string()).value(),
            "one " + std::string(70000, 'x') + "end");

  auto failed = replaceFileWith(
      target_.string(),
      [](const PieceSink& sink) -> Status {
        // Sending a piece first means the writer fails with contents already under way, not before
        // any were produced.
        if (auto sent = sink("half of it"); !sent) {
          return sent;
        }
        return fail("the writer gave up");
      },
      0600, FileBits::Exactly, Links::Replace);
  ASSERT_FALSE(failed);
  // No "write <path>" is put before the writer's own error.
  EXPECT_EQ(failed.error().message(), "the writer gave up");
  EXPECT_EQ(os::readFile(target_.string()).value(),
            "one " + std::string(70000, 'x') + "end");
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"state.json"});
}

TEST_F(ReplaceFile, ReportsErrorsByTargetName) {
  struct Case {
    const char* name;
    fs::path target;
    std::string message;
  };
  // With "inner" inside, "taken" is a directory that is not empty, and the last check can tell
  // that its contents survived.
  fs::create_directories(dir_.path() / "taken" / "inner");
  // The first case fails when the temporary file is opened, the second only at the rename, when
  // that file already exists and has to be removed. Both messages name the target, not the
  // temporary file.
  const Case cases[] = {
      {"missing directory", dir_.path() / "nope" / "state.json",
       "open " + (dir_.path() / "nope" / "state.json").string() +
           ": no such file or directory"},
      {"a directory in the way", dir_.path() / "taken",
       "rename " + (dir_.path() / "taken").string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = replaceFile(c.target.string(), "new", 0600, FileBits::Exactly,
                              Links::Follow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Nothing but what the test made: no temporary file left behind.
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::exists(dir_.path() / "taken" / "inner"));
}

TEST_F(ReplaceFile, RelativePathStaysInCurrentDirectory) {
  auto previous = fs::current_path();
  fs::current_path(dir_.path());
  auto result =
      replaceFile("state.json", "text", 0600, FileBits::Exactly, Links::Follow);
  // Restored before the checks, since the current directory is shared by the whole process and
  // dir_ is about to be removed.
  fs::current_path(previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(os::readFile(target_.string()).value(), "text");
}

TEST_F(ReplaceFile, SymbolicLinkKeepsLeadingToTheNewText) {
  testing::TempDir elsewhere;
  const auto real = elsewhere.write("real.json", "old");
  fs::permissions(real, static_cast<fs::perms>(0644));
  fs::create_symlink(real, target_);
  ASSERT_TRUE(replaceFile(target_.string(), "new", 0600, FileBits::Exactly,
                          Links::Follow));
  EXPECT_TRUE(fs::is_symlink(target_));
  EXPECT_EQ(os::readFile(real.string()).value(), "new");
  EXPECT_EQ(bitsOf(real), 0600u);
  // The new file is made beside the file the link leads to, so this is the directory where a
  // leftover would be.
  EXPECT_EQ(namesIn(elsewhere.path()), std::vector<std::string>{"real.json"});
}

// A link at the path, whatever it leads to, is itself replaced by a regular
// file; what it led to stays as it was.
TEST_F(ReplaceFile, ReplacingLinksLeavesTheirTargetsAlone) {
  testing::TempDir elsewhere;
  const auto file = elsewhere.write("bashrc", "# mine\n");
  fs::permissions(file, static_cast<fs::perms>(0640));
  const auto directory = elsewhere.path() / "dir";
  fs::create_directory(directory);
  struct Case {
    const char* name;
    fs::path leadsTo;
  };
  for (const Case& c : {Case{"file", file}, Case{"directory", directory},
                        Case{"nothing", elsewhere.path() / "absent"}}) {
    SCOPED_TRACE(c.name);
    // Removes the link or file itself, never what a link leads to.
    fs::remove(target_);
    fs::create_symlink(c.leadsTo, target_);
    ASSERT_TRUE(replaceFile(target_.string(), "new", 0644,
                            FileBits::KeepExisting, Links::Replace));
    EXPECT_FALSE(fs::is_symlink(target_));
    EXPECT_EQ(os::readFile(target_.string()).value(), "new");
    // The file behind the first link has 0640. Getting 0644 shows that KeepExisting does not take
    // bits through a link that is being replaced.
    EXPECT_EQ(bitsOf(target_), 0644u);
    EXPECT_EQ(os::readFile(file.string()).value(), "# mine\n");
    EXPECT_EQ(bitsOf(file), 0640u);
    EXPECT_TRUE(fs::is_empty(directory));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "absent"));
  }
}

// What a killed run left beside the file (a temporary file of the
// credentials holds a live key) goes the next time the file is replaced,
// once it is older than a run could take; nothing else in the directory is
// touched.
TEST_F(ReplaceFile, RemovesTheStaleTemporariesOfTheSameFile) {
  struct Case {
    const char* name;
    bool stale;
    bool link;
    bool removed;
  };
  // Only the first name meets every condition. The others each miss one: too recent, a temporary
  // file of another target, capital digits, 15 digits instead of 16, no leading dot, and a link
  // instead of a regular file.
  const Case cases[] = {
      {".state.json.tmp-0123456789abcdef", true, false, true},
      {".state.json.tmp-fedcba9876543210", false, false, false}, // in use
      {".other.json.tmp-0123456789abcdef", true, false, false},
      {".state.json.tmp-0123456789ABCDEF", true, false, false},
      {".state.json.tmp-0123456789abcde", true, false, false},
      {"state.json.tmp-0123456789abcdef", true, false, false},
      {".state.json.tmp-00000000000000ff", true, true, false},
  };
  const auto elsewhere = dir_.write("kept", "mine");
  for (const Case& c : cases) {
    const auto path = dir_.path() / c.name;
    if (c.link) {
      fs::create_symlink(elsewhere, path);
    } else {
      dir_.write(c.name, "old key");
    }
    if (c.stale) { // the link's own time, not its target's
      // The access time is left alone and the modification time becomes one second after the
      // epoch, far beyond kStaleTempAge.
      const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW),
                0);
    }
  }
  ASSERT_TRUE(replaceFile(target_.string(), "new", 0600, FileBits::Exactly,
                          Links::Replace));
  for (const Case& c : cases) {
    // symlink_status looks at the link itself, so the link case is not judged by its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_.path() / c.name)), !c.removed)
        << c.name;
  }
  EXPECT_EQ(os::readFile(elsewhere.string()).value(), "mine");
  EXPECT_EQ(os::readFile(target_.string()).value(), "new");
}

// A reader that keeps reading while the file is replaced sees one whole
// version or the other, never a truncated or mixed text.
TEST_F(ReplaceFile, ReaderNeverSeesPartialText) {
  // Different letters and lengths make a mixture recognizable: the shorter text written over the
  // longer in place would end in a run of "a".
  const std::string first(64 * 1024, 'a');
  const std::string second(48 * 1024, 'b');
  // The file must exist before the reader starts, since a failed read counts as partial too.
  ASSERT_TRUE(replaceFile(target_.string(), first, 0644, FileBits::Exactly,
                          Links::Follow));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto text = os::readFile(target_.string());
      if (!text || (*text != first && *text != second)) {
        partial.fetch_add(1);
      }
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Starts with `second` at i = 0, as the file holds `first`, so every round changes the text.
    ASSERT_TRUE(replaceFile(target_.string(), i % 2 ? first : second, 0644,
                            FileBits::Exactly, Links::Follow));
  }
  stop.store(true);
  reader.join();
  // No partial text proves nothing unless the reader has read at all.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0);
}

} // namespace
} // namespace kmr::platform
