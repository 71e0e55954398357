#include "platform/fs/private_files.h"

#include "platform/fs/atomic_file.h"
#include "platform/fs/files.h"
#include "platform/fs/fs_detail.h"
#include "platform/fs/input_file.h"
#include "platform/system/os_detail.h"

#include <fmt/format.h>
#include <optional>
#include <string>

// The checks of private files and directories, the same on every system;
// what "the user's own" means is asked of the system through
// InputFile::facts and detail::vetPrivateDir.
namespace kmr::platform::os {

Status makePrivateDir(std::string_view path) {
  const std::string dir = detail::withoutTrailingSeparators(path);
  if (auto made = makeDirs(dir, 0700); !made) {
    return made;
  }
  return detail::vetPrivateDir(dir);
}

Result<PrivateFile> readPrivateFile(std::string_view path,
                                    std::size_t maxBytes) {
  const std::string file(path);
  auto opened = InputFile::openUnfollowed(file);
  if (!opened) {
    return fail(opened.error());
  }
  auto facts = opened->facts();
  if (!facts) {
    return fail(facts.error());
  }
  if (!facts->regular) {
    return fail(fmt::format("{} is not a regular file", file));
  }
  if (facts->othersMayWrite) {
    return fail(fmt::format("{} is open to other users", file));
  }
  if (facts->size < 0 || static_cast<std::uint64_t>(facts->size) > maxBytes) {
    return fail(fmt::format("{} is larger than {} bytes", file, maxBytes));
  }
  PrivateFile out;
  out.modifiedNs = facts->modifiedNs;
  const auto size = static_cast<std::size_t>(facts->size);
  // One byte more than the size shows a file that grew meanwhile. The
  // buffer is read into as it is, not cleared first: a cache file can be
  // tens of megabytes.
  std::size_t filled = 0;
  std::optional<Error> readError;
  out.copy.resize_and_overwrite(
      size + 1, [&](char* buffer, std::size_t capacity) {
        while (filled < capacity) {
          auto n = opened->read(buffer + filled, capacity - filled);
          if (!n) {
            readError = n.error();
            break;
          }
          if (*n == 0) {
            break;
          }
          filled += *n;
        }
        return filled;
      });
  if (readError) {
    return fail(*readError);
  }
  if (filled > size) {
    return fail(fmt::format("{} grew while it was read", file));
  }
  return out;
}

Status writePrivateFile(std::string_view path, std::string_view contents) {
  return writePrivateFileWith(
      path, [contents](const PieceSink& sink) { return sink(contents); });
}

Status writePrivateFileWith(std::string_view path,
                            const ContentsWriter& write) {
  const std::string file(path);
  // A link, a directory or anything else that is no regular file is removed,
  // never written through.
  if (auto kind = detail::examine(file); kind && *kind != fs::Kind::Regular) {
    if (auto removed = removeFile(file); !removed) {
      return removed;
    }
  }
  return replaceFileWith(file, write, 0600, FileBits::Exactly, Links::Replace);
}

} // namespace kmr::platform::os
