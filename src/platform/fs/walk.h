#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/fs/files.h"

#include <functional>
#include <string>
#include <string_view>

// Walking a directory tree, and the lexical path forms the walk produces.
namespace kmr::platform::fs {

// The kind of a directory entry, as the entry itself is (links not followed).
enum class Kind { Regular, Directory, Symlink, Other };

// One entry met by walk(). The views are valid during the visit only.
struct Entry {
  std::string_view path;     // the root joined with `relative` (see walk)
  std::string_view relative; // "/"-separated, below the root; "." for it
  std::string_view name;     // the entry's own name
  Kind kind;
  // A regular file's stamp, taken as its directory was listed, when the walk
  // was asked for stamps and the system gives them with the listing; null
  // otherwise (the root is never stamped).
  const os::FileStamp* stamp = nullptr;
  // A regular file's identity as its directory was listed, where the system
  // tells it with the listing; null otherwise. Whoever opens the file later
  // by its path compares it with this (see replacedError).
  const os::FileId* id = nullptr;
};

struct WalkOptions {
  // Stamp regular files where that is cheap (see Entry::stamp).
  bool stampFiles = false;
};

// What the visitor tells the walk: go on (into a directory too), keep out of
// this directory, or end the whole walk without an error.
enum class Visit { Continue, SkipDir, Stop };

using Visitor = std::function<Result<Visit>(const Entry&)>;

// Walks the tree below `root` depth first, each directory before its
// contents, the entries of one directory in ascending byte order of their
// names. The root is given to `visit` as it was passed; the other entries'
// paths are the cleaned root joined with their relative path. Links are
// never followed, the root's included however it is written: each element
// of the cleaned root is examined with lstat, and when one is a link (or of
// another kind a path cannot pass through) the root counts as that kind and
// is not entered, so "dist/", "dist/." and "a/dist" with "a" a link give
// what "dist" gives when it is a link. A directory is listed only when its
// visit answers Continue. Each directory is opened without following a
// link and must still be the one its parent's listing showed, and the
// root's elements must still be no links as it is opened: a link put in the
// place of a directory while the walk runs fails the walk with
// replacedError(). Uses an explicit stack, so the depth of the tree is
// bounded by path length, not by the thread's stack.
// Fails with the visitor's error, or with the file system's: "lstat <root>:
// ..." when the root cannot be examined, "open <dir>: ..." when a directory
// that is to be entered cannot be listed; or with "context canceled" as soon
// as `ctx` is cancelled, also in the middle of a long listing.
Status walk(const Context& ctx, std::string_view root, const Visitor& visit,
            WalkOptions options = {});

// The error for the entry at `path` that is not, by the time it is opened,
// what the walk listed there: "open <path>: replaced while the tree was
// walked".
Error replacedError(std::string_view path);

// `path` in its shortest lexical form: repeated and trailing separators
// removed, "." elements removed, ".." removed together with the element
// before it where there is one (and at the root, "/.." is "/"); "." when
// nothing is left. The separator is "/"; on Windows it is "\", "/" is read
// as one too, and a volume name ("C:") is kept.
std::string cleanPath(std::string_view path);

// `dir` and `name` joined with the separator and cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// The last element of `path` (a view into it): "." for an empty path, the
// separator for the root; trailing separators do not count, and on Windows
// a volume name ("C:") is not part of it.
std::string_view baseName(std::string_view path);

// Makes a named pipe at `path` (tests build trees with one); fails with
// "mkfifo <path>: ...", always on Windows, whose pipes live outside the
// file system.
Status makeNamedPipe(std::string_view path);

} // namespace kmr::platform::fs
