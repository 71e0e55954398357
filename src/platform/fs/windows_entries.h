#pragma once

#include "platform/fs/walk.h"

#include <cstdint>

// How kmr reads the attributes and reparse tag of a Windows directory entry,
// written without system calls so that it can be tested anywhere. The
// values are those the system defines (FILE_ATTRIBUTE_*, IO_REPARSE_TAG_*).
namespace kmr::platform::windows_entries {

inline constexpr std::uint32_t kDirectory = 0x10;
inline constexpr std::uint32_t kDevice = 0x40;
inline constexpr std::uint32_t kReparsePoint = 0x400;
inline constexpr std::uint32_t kOffline = 0x1000;
inline constexpr std::uint32_t kRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kRecallOnDataAccess = 0x400000;

inline constexpr std::uint32_t kTagMountPoint = 0xA0000003; // and junctions
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kTagDedup = 0x80000013;
inline constexpr std::uint32_t kTagCloud = 0x9000001A; // and 0x9000x01A
inline constexpr std::uint32_t kTagAfUnix = 0x80000023;
inline constexpr std::uint32_t kTagLxSymlink = 0xA000001D;
inline constexpr std::uint32_t kTagLxFifo = 0x80000024;
inline constexpr std::uint32_t kTagLxChr = 0x80000025;
inline constexpr std::uint32_t kTagLxBlk = 0x80000026;

// The kind of an entry with `attributes` and, when they include
// kReparsePoint, `reparseTag`. Only name-surrogate reparse points (symbolic
// links, junctions, mount points: the tags that name another place) count
// as links, and so does one without a real tag (0 to 2: Wine's links); a
// socket, a pipe or a device (also as WSL makes them) is
// Other; every other reparse point (cloud files of OneDrive and other sync
// clients, VFS for Git, deduplication) is the directory or the file it
// shows, so that its contents take part like any other.
platform::fs::Kind kindOf(std::uint32_t attributes, std::uint32_t reparseTag);

// Whether the file is a cloud file that its sync client may fetch when it
// is read and free again later (placeholders, and files under a cloud
// reparse tag). Fetching and freeing change its attributes, and so its
// change time, but not its contents, size or modification time.
bool isCloudFile(std::uint32_t attributes, std::uint32_t reparseTag);

} // namespace kmr::platform::windows_entries
