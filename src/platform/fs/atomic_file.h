#pragma once

#include "platform/base/error.h"

#include <functional>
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

// Replaces the file at `path` with `contents` so that a reader sees either
// the old text or the new, never a part: the bytes go to a new file in the
// same directory, are flushed to disk, and that file is renamed over `path`
// (or, with Links::Follow, over the file a link at `path` leads to). On any
// failure the temporary file is removed and the old file is untouched. The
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

} // namespace kmr::platform
