#pragma once

#include "platform/base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace kmr::platform {

// How the permission bits of a replaced file are chosen.
enum class FileBits {
  // Always `mode` (the file-creation mask applies), whatever bits an older
  // file had: for files holding secrets.
  Exactly,
  // The bits of the file being replaced, or `mode` (with the mask) when there
  // is none.
  KeepExisting,
};

// What becomes of a symbolic link found at the path being replaced.
enum class Links {
  // The file it leads to is replaced and the link stays: for a file in the
  // user's own home, which the user may keep elsewhere on purpose.
  Follow,
  // The link itself is replaced by the new file and whatever it led to is
  // left untouched: for a file in a project directory, where a link may
  // have come with the project and lead anywhere.
  Replace,
};

// How long a temporary file of replaceFile must have been left unwritten
// before it counts as left behind by a run that was killed.
inline constexpr std::chrono::minutes kStaleTempAge{10};

// The name of the file that `name` (a file's own name) is a temporary file
// of, when it has the form replaceFile gives those: "." + the name + ".tmp-"
// + 16 hexadecimal digits. Nothing otherwise.
std::optional<std::string_view> tempFileTarget(std::string_view name);

// Removes the file at `path` when it is a regular file (not a link) last
// written more than kStaleTempAge before `nowNs` (a time of the file
// system's clock) and, on POSIX systems, the user's own.
void removeStaleTemp(std::string_view path, std::int64_t nowNs);

// Replaces the file at `path` with `contents` so that a reader sees either
// the old text or the new, never a part: the bytes go to a new file in the
// same directory, are flushed to disk, and that file is renamed over `path`
// (or, with Links::Follow, over the file a link at `path` leads to). On any
// failure the temporary file is removed and the old file is untouched; a
// killed run leaves it behind, and the next replacement of the same file
// removes those older than kStaleTempAge (a temporary file of the
// credentials holds a live key). The
// error names the file being replaced ("write /x/auth.json: no space left on
// device").
Status replaceFile(std::string_view path, std::string_view contents,
                   unsigned mode, FileBits bits, Links links);

// Takes the pieces of a file's contents in order; fails with the error of
// the write.
using PieceSink = std::function<Status(std::string_view piece)>;
// Produces a file's contents: calls the sink with each piece in order, and
// fails with the sink's error, or its own.
using ContentsWriter = std::function<Status(const PieceSink& sink)>;

// replaceFile with the contents written piece by piece as `write` produces
// them, so that a large file is never held whole. When `write` fails, the
// old file is untouched and its error is returned as it is.
Status replaceFileWith(std::string_view path, const ContentsWriter& write,
                       unsigned mode, FileBits bits, Links links);

// A replacement of a file (as replaceFile) begun before its contents are
// known: its temporary file is made at once, so that a directory or a disk
// that cannot take the new file fails before the work the contents come
// from is done (a project made on the service for a link file). Dropped
// without commit(), the temporary file is removed and the old file stays.
class PendingReplacement {
public:
  // Begins replacing the file at `path` as replaceFile would, and writes
  // `reserve` bytes to the temporary file to hold the place the contents
  // will take. Fails with replaceFile's errors, naming `path`.
  static Result<PendingReplacement> begin(std::string_view path, unsigned mode,
                                          FileBits bits, Links links,
                                          std::size_t reserve);
  PendingReplacement(PendingReplacement&&) noexcept;
  PendingReplacement& operator=(PendingReplacement&&) noexcept;
  ~PendingReplacement();

  // Puts `contents` in place of the file, as replaceFile does; once only.
  Status commit(std::string_view contents);
  // The same with the contents written piece by piece (see replaceFileWith).
  Status commit(const ContentsWriter& write);

  struct State;

private:
  PendingReplacement();
  std::unique_ptr<State> state_;
};

} // namespace kmr::platform
