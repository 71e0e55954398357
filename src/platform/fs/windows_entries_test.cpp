/*
 * Feeds literal attribute and tag values to kindOf and isCloudFile and checks the answers, so no
 * Windows file system is needed. The kinds come from one table whose description is printed when a
 * case fails; the cloud answers are checked one call at a time, first the ways to a yes, then the
 * near misses.
 */
#include "platform/fs/windows_entries.h"

#include <gtest/gtest.h>

namespace kmr::platform::windows_entries {
namespace {

// Neither kindOf nor isCloudFile looks at these two bits; the cases add them to show that extra
// attributes leave the result unchanged.
constexpr std::uint32_t kArchive = 0x20;
constexpr std::uint32_t kPinned = 0x80000;

// The table also pins the order of the checks: a tag counts only with kReparsePoint set, and a
// link wins over kDirectory. The cloud tag 0x9000301A lacks the bit 0x20000000, so kindOf goes on
// to the directory bit.
TEST(WindowsEntries, OnlyNameSurrogatesAreLinks) {
  const struct {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    platform::fs::Kind kind;
  } cases[] = {
      {"file", kArchive, 0, platform::fs::Kind::Regular},
      {"directory", kDirectory, 0, platform::fs::Kind::Directory},
      {"tag without the reparse attribute", kDirectory, kTagSymlink,
       platform::fs::Kind::Directory},
      {"symbolic link to a file", kReparsePoint | kArchive, kTagSymlink,
       platform::fs::Kind::Symlink},
      {"symbolic link to a directory", kReparsePoint | kDirectory, kTagSymlink,
       platform::fs::Kind::Symlink},
      {"junction", kReparsePoint | kDirectory, kTagMountPoint,
       platform::fs::Kind::Symlink},
      {"WSL link", kReparsePoint, kTagLxSymlink, platform::fs::Kind::Symlink},
      {"link without its tag (Wine)", kReparsePoint | kDirectory, 0,
       platform::fs::Kind::Symlink},
      {"OneDrive folder", kReparsePoint | kDirectory, kTagCloud,
       platform::fs::Kind::Directory},
      {"cloud folder, other cloud tag", kReparsePoint | kDirectory,
       kTagCloud | 0x3000, platform::fs::Kind::Directory},
      {"cloud placeholder file",
       kReparsePoint | kArchive | kRecallOnDataAccess | kOffline,
       kTagCloud | 0x1000, platform::fs::Kind::Regular},
      {"pinned cloud file", kReparsePoint | kArchive | kPinned, kTagCloud,
       platform::fs::Kind::Regular},
      {"VFS for Git folder (projected file system)", kReparsePoint | kDirectory,
       0x9000001C, platform::fs::Kind::Directory},
      {"deduplicated file", kReparsePoint | kArchive, kTagDedup,
       platform::fs::Kind::Regular},
      {"socket", kReparsePoint | kArchive, kTagAfUnix,
       platform::fs::Kind::Other},
      {"WSL pipe", kReparsePoint, kTagLxFifo, platform::fs::Kind::Other},
      {"WSL character device", kReparsePoint, kTagLxChr,
       platform::fs::Kind::Other},
      {"WSL block device", kReparsePoint, kTagLxBlk, platform::fs::Kind::Other},
      {"device", kDevice, 0, platform::fs::Kind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kindOf(c.attributes, c.tag), c.kind) << c.what;
  }
}

TEST(WindowsEntries, CloudFilesByAttributeOrTag) {
  // One of the three offline and recall bits is enough, even without a reparse attribute and with
  // tag 0.
  EXPECT_TRUE(isCloudFile(kArchive | kRecallOnDataAccess, 0));
  EXPECT_TRUE(isCloudFile(kArchive | kRecallOnOpen, 0));
  EXPECT_TRUE(isCloudFile(kArchive | kOffline, 0));
  EXPECT_TRUE(isCloudFile(kReparsePoint | kArchive, kTagCloud));
  // The mask clears bits 12 to 15, so 0x9000F01A becomes 0x9000001A, which is kTagCloud.
  EXPECT_TRUE(isCloudFile(kReparsePoint | kArchive | kPinned, 0x9000F01A));
  EXPECT_FALSE(isCloudFile(kArchive, 0));
  EXPECT_FALSE(isCloudFile(kArchive, kTagCloud)); // no reparse attribute
  // Being a reparse point is not enough: the masked tag must equal kTagCloud.
  EXPECT_FALSE(isCloudFile(kReparsePoint | kArchive, kTagDedup));
  EXPECT_FALSE(isCloudFile(kReparsePoint | kArchive, kTagSymlink));
}

} // namespace
} // namespace kmr::platform::windows_entries
