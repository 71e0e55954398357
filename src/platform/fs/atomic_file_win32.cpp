#include "platform/fs/atomic_file.h"

#include "platform/fs/busy_retry.h"
#include "platform/fs/windows_paths.h"
#include "platform/system/os.h"
#include "platform/text/wide_text.h"

#include <fmt/format.h>
#include <random>
#include <string>
#include <windows.h>

// A file is replaced as on POSIX systems: a temporary file beside it is
// filled, flushed and closed, then MoveFileExW puts it in place of the old
// name (replacing it, and returning only once the move is on disk). Windows
// has no POSIX permission bits: the new file takes the access rules of its
// directory, so `mode` and `bits` are not used. A virus scanner, an indexer
// or a sync client that has the old file open for a moment makes the move
// fail with a sharing or access violation: it is tried again for up to two
// seconds.
namespace kmr::platform {

namespace {

Error fileError(std::string_view op, std::string_view path, DWORD code) {
  return os::pathError(op, path, static_cast<int>(code));
}

// Removes the temporary file unless the move has consumed it.
class TempFile {
public:
  TempFile(std::wstring name, HANDLE handle)
      : name_(std::move(name)), handle_(handle) {}
  ~TempFile() {
    close();
    if (!moved_) {
      DeleteFileW(name_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  HANDLE handle() const { return handle_; }
  const std::wstring& name() const { return name_; }
  bool close() {
    if (handle_ == INVALID_HANDLE_VALUE) {
      return true;
    }
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }
  void markMoved() { moved_ = true; }

private:
  std::wstring name_;
  HANDLE handle_;
  bool moved_ = false;
};

std::wstring tempName(const std::wstring& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  auto slash = target.find_last_of(L"\\/:");
  std::wstring dir =
      slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  std::wstring base =
      slash == std::wstring::npos ? target : target.substr(slash + 1);
  return dir + L"." + base +
         win32::widen(fmt::format(".tmp-{:016x}", random()));
}

// The file a symbolic link at `path` leads to, so that replacing it keeps
// the link; `path` itself when it is no link or leads nowhere.
std::wstring resolveLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  HANDLE file = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return path;
  }
  std::wstring target(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, target.data(),
                                      static_cast<DWORD>(target.size()), 0);
  if (n >= target.size()) {
    target.resize(n);
    n = GetFinalPathNameByHandleW(file, target.data(),
                                  static_cast<DWORD>(target.size()), 0);
  }
  CloseHandle(file);
  if (n == 0 || n >= target.size()) {
    return path;
  }
  target.resize(n);
  return target;
}

Result<TempFile> createTemp(const std::wstring& target,
                            std::string_view shown) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::wstring name = tempName(target);
    if (name.size() >= windows_paths::kLongPathFrom) {
      name = win32::widePath(win32::narrow(name));
    }
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      return Result<TempFile>(std::in_place, std::move(name), handle);
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return fail(fileError("open", shown, error));
    }
  }
  return fail(fileError("open", shown, ERROR_FILE_EXISTS));
}

Status writeAll(HANDLE handle, std::string_view contents,
                std::string_view shown) {
  while (!contents.empty()) {
    const DWORD want = contents.size() > 0x40000000
                           ? 0x40000000
                           : static_cast<DWORD>(contents.size());
    DWORD written = 0;
    if (!WriteFile(handle, contents.data(), want, &written, nullptr)) {
      return fail(fileError("write", shown, GetLastError()));
    }
    contents.remove_prefix(written);
  }
  return {};
}

} // namespace

Status replaceFile(std::string_view path, std::string_view contents, unsigned,
                   FileBits, Links links) {
  // MoveFileExW replaces a link at the target itself, never what it leads to.
  const std::wstring target = links == Links::Follow
                                  ? resolveLink(win32::widePath(path))
                                  : win32::widePath(path);
  auto temp = createTemp(target, path);
  if (!temp) {
    return fail(temp.error());
  }
  if (auto written = writeAll(temp->handle(), contents, path); !written) {
    return written;
  }
  if (!FlushFileBuffers(temp->handle())) {
    return fail(fileError("sync", path, GetLastError()));
  }
  if (!temp->close()) {
    return fail(fileError("close", path, GetLastError()));
  }
  const unsigned long moved = retryWhileBusy(
      systemClock(),
      [&]() -> unsigned long {
        return MoveFileExW(temp->name().c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : GetLastError();
      },
      win32::isHeldByOthers);
  if (moved != 0) {
    return fail(fileError("rename", path, moved));
  }
  temp->markMoved();
  return {};
}

} // namespace kmr::platform
