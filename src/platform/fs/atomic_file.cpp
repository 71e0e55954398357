#include "platform/fs/atomic_file.h"

#include "platform/fs/files.h"
#include "platform/fs/fs_detail.h"
#include "platform/fs/walk.h"
#include "platform/system/os_detail.h"

#include <algorithm>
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
  TempFile(TempFile&& other) noexcept
      : name_(std::move(other.name_)),
        handle_(std::exchange(other.handle_, kNoWriteHandle)),
        moved_(std::exchange(other.moved_, true)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;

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

// Where the name of `target` begins: after its last separator.
std::size_t nameStart(const std::string& target) {
  std::size_t cut = detail::volumeLength(target);
  for (std::size_t i = cut; i < target.size(); ++i) {
    if (detail::isSeparator(target[i])) {
      cut = i + 1;
    }
  }
  return cut;
}

// "<dir>/.<name>.tmp-<16 hex digits>" beside `target`.
std::string tempName(const std::string& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::size_t cut = nameStart(target);
  return fmt::format("{}.{}.tmp-{:016x}", target.substr(0, cut),
                     target.substr(cut), random());
}

// Removes the temporaries of `target` that a killed run left beside it; the
// time of `file`, just made there, is the file system's now (and `file`
// itself, that new, is never old enough to go).
void removeLeftTemps(const std::string& target, const TempFile& file) {
  const auto now = detail::modifiedNsOf(file.handle());
  if (!now) {
    return;
  }
  const std::size_t cut = nameStart(target);
  const std::string_view name = std::string_view(target).substr(cut);
  const std::string dir = cut == 0 ? "." : target.substr(0, cut);
  auto visit = [&](const fs::Entry& entry) -> Result<fs::Visit> {
    if (entry.relative != "." && entry.kind == fs::Kind::Regular &&
        tempFileTarget(entry.name) == name) {
      removeStaleTemp(entry.path, *now);
    }
    return entry.relative == "." ? fs::Visit::Continue : fs::Visit::SkipDir;
  };
  // A few files at most: not worth cancelling.
  (void)fs::walk(Context(), dir, visit);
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

std::optional<std::string_view> tempFileTarget(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kDigits = 16;
  if (name.size() < 1 + kMark.size() + kDigits || !name.starts_with('.')) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(name.size() - kDigits);
  const std::string_view rest = name.substr(0, name.size() - kDigits);
  if (!rest.ends_with(kMark) ||
      !std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return std::nullopt;
  }
  return rest.substr(1, rest.size() - 1 - kMark.size());
}

void removeStaleTemp(std::string_view path, std::int64_t nowNs) {
  detail::removeIfOlder(std::string(path),
                        nowNs -
                            std::chrono::nanoseconds(kStaleTempAge).count());
}

Status replaceFile(std::string_view path, std::string_view contents,
                   unsigned mode, FileBits bits, Links links) {
  return replaceFileWith(
      path, [contents](const PieceSink& sink) { return sink(contents); }, mode,
      bits, links);
}

// The state of a replacement begun: the file it replaces and its
// temporary file.
struct PendingReplacement::State {
  std::string target;
  TempFile file;
  bool reserved = false; // bytes were written to hold the place

  Status failed(std::string_view op, int error) const {
    return fail(os::pathError(op, target, error));
  }
};

Result<PendingReplacement> PendingReplacement::begin(std::string_view path,
                                                     unsigned mode,
                                                     FileBits bits, Links links,
                                                     std::size_t reserve) {
  std::string target = links == Links::Follow
                           ? detail::linkTarget(std::string(path))
                           : std::string(path);
  // The temporary file is created with `mode` itself, so a secret is never
  // readable by others, not even for a moment.
  auto temp = createTemp(target, mode);
  if (!temp) {
    return fail(temp.error());
  }
  PendingReplacement pending;
  pending.state_ = std::unique_ptr<State>(
      new State{std::move(target), std::move(*temp), reserve > 0});
  State& state = *pending.state_;
  removeLeftTemps(state.target, state.file);
  if (bits == FileBits::KeepExisting) {
    if (int error =
            detail::copyPermissionBits(state.file.handle(), state.target)) {
      return fail(state.failed("chmod", error).error());
    }
  }
  if (reserve > 0) {
    if (int error =
            detail::writeAll(state.file.handle(), std::string(reserve, ' '))) {
      return fail(state.failed("write", error).error());
    }
  }
  return pending;
}

PendingReplacement::PendingReplacement() = default;
PendingReplacement::PendingReplacement(PendingReplacement&&) noexcept = default;
PendingReplacement&
PendingReplacement::operator=(PendingReplacement&&) noexcept = default;
PendingReplacement::~PendingReplacement() = default;

Status PendingReplacement::commit(const ContentsWriter& write) {
  if (!state_) {
    return fail("the replacement is done already");
  }
  const std::unique_ptr<State> state = std::move(state_);
  TempFile& file = state->file;
  if (state->reserved) {
    if (int error = detail::truncateToStart(file.handle())) {
      return state->failed("write", error);
    }
  }
  auto written = write([&](std::string_view piece) -> Status {
    if (int error = detail::writeAll(file.handle(), piece)) {
      return state->failed("write", error);
    }
    return {};
  });
  if (!written) {
    return written;
  }
  if (int error = detail::flushToDisk(file.handle())) {
    return state->failed("sync", error);
  }
  if (int error = file.close()) {
    return state->failed("close", error);
  }
  if (int error = detail::replaceWith(file.name(), state->target)) {
    return state->failed("rename", error);
  }
  file.markMoved();
  return {};
}

Status PendingReplacement::commit(std::string_view contents) {
  return commit([contents](const PieceSink& sink) { return sink(contents); });
}

Status replaceFileWith(std::string_view path, const ContentsWriter& write,
                       unsigned mode, FileBits bits, Links links) {
  auto pending = PendingReplacement::begin(path, mode, bits, links, 0);
  if (!pending) {
    return fail(pending.error());
  }
  return pending->commit(write);
}

} // namespace kmr::platform
