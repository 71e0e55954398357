#include "platform/fs/private_files.h"

#include "platform/fs/atomic_file.h"
#include "platform/fs/files.h"
#include "platform/fs/fs_detail.h"
#include "platform/fs/input_file.h"
#include "platform/system/os_detail.h"

#include <fmt/format.h>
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
  // One byte more than the size shows a file that grew meanwhile.
  const auto size = static_cast<std::size_t>(facts->size);
  out.contents.resize(size + 1);
  std::size_t filled = 0;
  while (filled < out.contents.size()) {
    auto n = opened->read(out.contents.data() + filled,
                          out.contents.size() - filled);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    filled += *n;
  }
  if (filled > size) {
    return fail(fmt::format("{} grew while it was read", file));
  }
  out.contents.resize(filled);
  return out;
}

Status writePrivateFile(std::string_view path, std::string_view contents) {
  const std::string file(path);
  // A link, a directory or anything else that is no regular file is removed,
  // never written through.
  if (auto kind = detail::examine(file); kind && *kind != fs::Kind::Regular) {
    if (auto removed = removeFile(file); !removed) {
      return removed;
    }
  }
  return replaceFile(file, contents, 0600, FileBits::Exactly, Links::Replace);
}

} // namespace kmr::platform::os
