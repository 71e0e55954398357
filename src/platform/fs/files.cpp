#include "platform/fs/files.h"

#include "platform/fs/fs_detail.h"
#include "platform/fs/input_file.h"
#include "platform/system/os.h"
#include "platform/system/os_detail.h"
#include "platform/text/text.h"

#include <string>
#include <utility>

// The parts of the file helpers that read the same on every system; the
// system calls are in files_posix.cpp and files_win32.cpp.
namespace kmr::platform::os {

namespace {

// The error of a file beyond `maxBytes`: "read <path>: file too large".
Error tooLarge(std::string_view path) {
  return Error("read " + text::boundedPath(path) + ": file too large");
}

} // namespace

Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string message(op);
  message += ' ';
  message += text::boundedPath(path);
  message += ": ";
  message += systemErrorText(errnum);
  return Error(std::move(message));
}

Result<std::string> readFile(std::string_view path, std::size_t maxBytes) {
  auto file = InputFile::open(path);
  if (!file) {
    return fail(file.error());
  }
  auto size = file->size();
  if (!size) {
    return fail(size.error());
  }
  if (static_cast<std::uint64_t>(*size) > maxBytes) {
    return fail(tooLarge(path));
  }
  // The file may grow while it is read: the limit holds for what is read.
  std::string contents;
  contents.reserve(static_cast<std::size_t>(*size));
  char chunk[65536];
  for (;;) {
    auto n = file->read(chunk, sizeof chunk);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      return contents;
    }
    if (*n > maxBytes - contents.size()) {
      return fail(tooLarge(path));
    }
    contents.append(chunk, *n);
  }
}

Status makeDirs(std::string_view path, unsigned mode) {
  const std::string dir = detail::withoutTrailingSeparators(path);
  if (auto isDir = detail::isDirectory(dir)) {
    if (*isDir) {
      return {};
    }
    return fail(pathError("mkdir", path, detail::notADirectoryError()));
  }
  // The parent first, unless it is the root of the volume.
  std::size_t slash = dir.size();
  while (slash > 0 && !detail::isSeparator(dir[slash - 1])) {
    --slash;
  }
  if (slash > 0 && slash - 1 > detail::volumeLength(dir)) {
    if (auto parent = makeDirs(dir.substr(0, slash - 1), mode); !parent) {
      return parent;
    }
  }
  if (int error = detail::makeDirectory(dir, mode)) {
    // Another process may have made it in the meantime.
    if (detail::isDirectory(dir).value_or(false)) {
      return {};
    }
    return fail(pathError("mkdir", path, error));
  }
  return {};
}

Result<bool> holdsDir(std::string_view dir, std::string_view inner) {
  auto outer = fileId(dir);
  if (!outer) {
    return fail(outer.error());
  }
  // From the real path of `inner` up to its root, so that a link or ".." in
  // either path cannot hide that one lies within the other.
  auto at = detail::realPath(inner);
  if (!at) {
    return fail(at.error());
  }
  for (;;) {
    auto id = fileId(*at);
    if (!id) {
      return fail(id.error());
    }
    if (*id == *outer) {
      return true;
    }
    if (!detail::toParent(*at)) {
      return false;
    }
  }
}

} // namespace kmr::platform::os

namespace kmr::platform::detail {

std::string withoutTrailingSeparators(std::string_view path) {
  // The root of a volume ("/", "C:\") keeps its separator.
  const std::size_t keep = volumeLength(path) + 1;
  while (path.size() > keep && isSeparator(path.back())) {
    path.remove_suffix(1);
  }
  return std::string(path);
}

} // namespace kmr::platform::detail
