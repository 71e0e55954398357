#pragma once

#include "platform/error.h"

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

// Replaces the file at `path` with `contents` so that a reader sees either
// the old text or the new, never a part: the bytes go to a new file in the
// same directory, are flushed to disk, and that file is renamed over `path`.
// When `path` is a symbolic link, the file it leads to is replaced and the
// link stays. On any failure the temporary file is removed and the old file
// is untouched. The error names the file being replaced ("write
// /x/auth.json: no space left on device").
Status replaceFile(std::string_view path, std::string_view contents,
                   unsigned mode, FileBits bits);

} // namespace kmr::platform
