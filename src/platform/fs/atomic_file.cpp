#include "platform/fs/atomic_file.h"

#include "platform/fs/files.h"
#include "platform/fs/fs_detail.h"
#include "platform/system/os_detail.h"

#include <fmt/format.h>
#include <random>
#include <string>
#include <utility>

// A file is replaced in four steps: a temporary file is created beside it
// (same directory, so the move cannot cross file systems), filled and
// flushed to disk, closed, and moved over the old name in one step, so a
// reader, a crash or a full disk never leaves a truncated file behind; the
// worst case is a stray temporary file, which every failure path removes.
// The steps are the same everywhere; fs_detail.h has the system calls.
namespace kmr::platform {

namespace {

using detail::kNoWriteHandle;
using detail::WriteHandle;

// Closes and removes the temporary file unless the move has consumed it.
class TempFile {
public:
  TempFile(std::string name, WriteHandle handle)
      : name_(std::move(name)), handle_(handle) {}
  ~TempFile() {
    close();
    if (!moved_) {
      detail::removeQuietly(name_);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  WriteHandle handle() const { return handle_; }
  const std::string& name() const { return name_; }
  // 0, or the error the close reports.
  int close() {
    if (handle_ == kNoWriteHandle) {
      return 0;
    }
    return detail::closeWriteHandle(std::exchange(handle_, kNoWriteHandle));
  }
  void markMoved() { moved_ = true; }

private:
  std::string name_;
  WriteHandle handle_;
  bool moved_ = false;
};

// "<dir>/.<name>.tmp-<16 hex digits>" beside `target`.
std::string tempName(const std::string& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::size_t cut = detail::volumeLength(target);
  for (std::size_t i = cut; i < target.size(); ++i) {
    if (detail::isSeparator(target[i])) {
      cut = i + 1;
    }
  }
  return fmt::format("{}.{}.tmp-{:016x}", target.substr(0, cut),
                     target.substr(cut), random());
}

Result<TempFile> createTemp(const std::string& target, unsigned mode) {
  int error = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = tempName(target);
    const detail::NewFile made = detail::createNewFile(name, mode);
    if (made.handle != kNoWriteHandle) {
      return Result<TempFile>(std::in_place, std::move(name), made.handle);
    }
    error = made.error;
    if (!made.exists) {
      break;
    }
  }
  return fail(os::pathError("open", target, error));
}

} // namespace

Status replaceFile(std::string_view path, std::string_view contents,
                   unsigned mode, FileBits bits, Links links) {
  return replaceFileWith(
      path, [contents](const PieceSink& sink) { return sink(contents); }, mode,
      bits, links);
}

Status replaceFileWith(std::string_view path, const ContentsWriter& write,
                       unsigned mode, FileBits bits, Links links) {
  const std::string target = links == Links::Follow
                                 ? detail::linkTarget(std::string(path))
                                 : std::string(path);
  // The temporary file is created with `mode` itself, so a secret is never
  // readable by others, not even for a moment.
  auto temp = createTemp(target, mode);
  if (!temp) {
    return fail(temp.error());
  }
  TempFile& file = *temp;
  const auto failed = [&](std::string_view op, int error) -> Status {
    return fail(os::pathError(op, target, error));
  };
  if (bits == FileBits::KeepExisting) {
    if (int error = detail::copyPermissionBits(file.handle(), target)) {
      return failed("chmod", error);
    }
  }
  auto written = write([&](std::string_view piece) -> Status {
    if (int error = detail::writeAll(file.handle(), piece)) {
      return failed("write", error);
    }
    return {};
  });
  if (!written) {
    return written;
  }
  if (int error = detail::flushToDisk(file.handle())) {
    return failed("sync", error);
  }
  if (int error = file.close()) {
    return failed("close", error);
  }
  if (int error = detail::replaceWith(file.name(), target)) {
    return failed("rename", error);
  }
  file.markMoved();
  return {};
}

} // namespace kmr::platform
