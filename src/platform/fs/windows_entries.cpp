#include "platform/fs/windows_entries.h"

namespace kmr::platform::windows_entries {

namespace {

// The tag bit that marks a reparse point naming another entry.
constexpr std::uint32_t kNameSurrogate = 0x20000000;
constexpr std::uint32_t kLastReservedTag = 2;
// Cloud tags differ in the bits 12 to 15 only.
constexpr std::uint32_t kCloudTagMask = 0xFFFF0FFF;

bool isReparse(std::uint32_t attributes) {
  return (attributes & kReparsePoint) != 0;
}

} // namespace

platform::fs::Kind kindOf(std::uint32_t attributes, std::uint32_t reparseTag) {
  if (isReparse(attributes)) {
    // The reserved tags 0 to 2 mark no real reparse point: a tag that is not
    // given (Wine reports its links so) is taken for a link, never entered.
    if ((reparseTag & kNameSurrogate) != 0 || reparseTag <= kLastReservedTag) {
      return fs::Kind::Symlink;
    }
    if (reparseTag == kTagAfUnix || reparseTag == kTagLxFifo ||
        reparseTag == kTagLxChr || reparseTag == kTagLxBlk) {
      return fs::Kind::Other;
    }
  }
  if ((attributes & kDevice) != 0) {
    return fs::Kind::Other;
  }
  if ((attributes & kDirectory) != 0) {
    return fs::Kind::Directory;
  }
  return fs::Kind::Regular;
}

bool isCloudFile(std::uint32_t attributes, std::uint32_t reparseTag) {
  if ((attributes & (kOffline | kRecallOnOpen | kRecallOnDataAccess)) != 0) {
    return true;
  }
  return isReparse(attributes) && (reparseTag & kCloudTagMask) == kTagCloud;
}

} // namespace kmr::platform::windows_entries
