/*
 * Answers questions about paths and changes directory entries through POSIX calls, keeping no
 * state between them. Where the target matters, as for identity or being a directory, stat follows
 * links; where the entry itself matters, lstat does not. The os functions turn errno into a worded
 * Error, while makeDirectory and notADirectoryError hand back bare numbers for their caller to
 * word.
 */
#include "platform/fs/files.h"

#include "platform/fs/fs_detail.h"
#include "platform/fs/stat_posix.h"
#include "platform/system/os_detail.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kmr::platform::os {

Result<FileId> fileId(std::string_view path) {
  const std::string name(path);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    return fail(pathError("stat", name, errno));
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino)};
}

Status removeIfLink(std::string_view path) {
  // With a trailing "/", lstat would follow the link.
  const std::string name = detail::withoutTrailingSeparators(path);
  struct stat st {};
  // A failed lstat, a missing path included, counts as nothing to remove and so as success.
  if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return {};
  }
  // ENOENT here means the link vanished after lstat saw it, which is the outcome wanted.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    return fail(pathError("remove", name, errno));
  }
  return {};
}

std::optional<FileStamp> regularFileStamp(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return detail::stampOf(st);
}

Status removeFile(std::string_view path) {
  const std::string file(path);
  if (::unlink(file.c_str()) != 0) {
    return fail(pathError("remove", file, errno));
  }
  return {};
}

} // namespace kmr::platform::os

namespace kmr::platform::detail {

Result<std::string> realPath(std::string_view path) {
  const std::string name(path);
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then freed
  // here.
  char* resolved = ::realpath(name.c_str(), nullptr);
  if (resolved == nullptr) {
    return fail(os::pathError("realpath", name, errno));
  }
  std::string real(resolved);
  std::free(resolved);
  return real;
}

std::optional<bool> isDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return S_ISDIR(st.st_mode);
}

int makeDirectory(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int notADirectoryError() { return ENOTDIR; }

// Needs an absolute path, such as realPath returns. "/a/b" becomes "/a"; "/a" has its last slash
// at 0, so one character is kept and it becomes "/"; "/" stays and ends the walk with false.
bool toParent(std::string& path) {
  if (path == "/") {
    return false;
  }
  const auto slash = path.find_last_of('/');
  path.resize(slash == 0 ? 1 : slash);
  return true;
}

} // namespace kmr::platform::detail
