/*
 * Walks directory trees in a fixed order and handles paths as text. walk visits the root, then
 * keeps a stack of frames, each holding one directory's sorted children, and calls list for a
 * directory only after the visitor has answered Continue. Failed system calls come back as errors
 * naming the operation and path, and cancellation ends a walk between entries. cleanPath and
 * joinPath work on the text alone and don't look at the file system.
 */
#include "platform/fs.h"

#include "platform/os.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace kmr::platform::fs {

namespace {

Kind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) {
    return Kind::Regular;
  }
  if (S_ISDIR(mode)) {
    return Kind::Directory;
  }
  if (S_ISLNK(mode)) {
    return Kind::Symlink;
  }
  return Kind::Other;
}

struct Child {
  std::string name;
  Kind kind;
};

// One directory on the walk's stack: its children, sorted, and the next one
// to visit.
struct Frame {
  std::string path;
  std::string relative; // empty for the root
  std::vector<Child> children;
  std::size_t next = 0;
};

// Closes the directory stream on every way out of list().
struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};

// The entries of the directory `path` (without "." and ".."), in ascending
// byte order of their names, each with its kind from the listing itself;
// file systems that do not report kinds get an lstat of the entry.
Result<std::vector<Child>> list(const Context& ctx, const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return fail(os::pathError("open", path, errno));
  }
  DirCloser closer{dir};
  std::vector<Child> children;
  for (;;) {
    if (ctx.done()) {
      return fail(Context::canceledError());
    }
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(os::pathError("readdirent", path, errno));
      }
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    Kind kind = Kind::Other;
    switch (entry->d_type) {
    case DT_REG:
      kind = Kind::Regular;
      break;
    case DT_DIR:
      kind = Kind::Directory;
      break;
    case DT_LNK:
      kind = Kind::Symlink;
      break;
    case DT_UNKNOWN: {
      // AT_SYMLINK_NOFOLLOW reports a link as a link, matching what DT_LNK gives elsewhere; the
      // name is resolved against the open directory.
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
          0) {
        if (errno == ENOENT) {
          continue; // removed since it was listed
        }
        return fail(os::pathError("lstat", joinPath(path, name), errno));
      }
      kind = kindOfMode(st.st_mode);
      break;
    }
    default:
      break;
    }
    children.push_back(Child{std::string(name), kind});
  }
  // std::string compares as unsigned bytes: ascending byte order.
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

std::string_view baseName(std::string_view path) {
  // "a/b/" gives "b", and a path of slashes alone gives "/".
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (auto slash = path.rfind('/');
      slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  return path;
}

// The child path under a directory path that is already clean.
std::string childPath(const std::string& dir, std::string_view name) {
  // Gives what cleanPath would without scanning the path again: "a" rather than "./a", and "/a"
  // rather than "//a" under the root directory.
  if (dir == ".") {
    return std::string(name);
  }
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  if (dir.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

} // namespace

Status walk(const Context& ctx, std::string_view root, const Visitor& visit) {
  const std::string rootText(root);
  struct stat st {};
  // A root given as a symbolic link, with no trailing slash, is not followed: it is visited as a
  // link and the walk ends there.
  if (::lstat(rootText.c_str(), &st) != 0) {
    return fail(os::pathError("lstat", rootText, errno));
  }
  const Kind rootKind = kindOfMode(st.st_mode);
  auto answer = visit(Entry{rootText, ".", baseName(rootText), rootKind});
  if (!answer) {
    return fail(answer.error());
  }
  if (rootKind != Kind::Directory || *answer != Visit::Continue) {
    return {};
  }
  auto rootChildren = list(ctx, rootText);
  if (!rootChildren) {
    return fail(rootChildren.error());
  }
  std::vector<Frame> stack;
  stack.push_back(Frame{cleanPath(rootText), "", std::move(*rootChildren)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    if (ctx.done()) {
      return fail(Context::canceledError());
    }
    // The child may be moved out because `next` has passed it. `top` must not be used after the
    // push_back below, which can relocate the frames.
    Child child = std::move(top.children[top.next++]);
    std::string path = childPath(top.path, child.name);
    std::string relative =
        top.relative.empty() ? child.name : top.relative + '/' + child.name;
    answer = visit(Entry{path, relative, child.name, child.kind});
    if (!answer) {
      return fail(answer.error());
    }
    if (*answer == Visit::Stop) {
      return {};
    }
    // After SkipDir the directory is never opened, and the loop goes on with its next sibling.
    if (child.kind == Kind::Directory && *answer == Visit::Continue) {
      auto children = list(ctx, path);
      if (!children) {
        return fail(children.error());
      }
      stack.push_back(
          Frame{std::move(path), std::move(relative), std::move(*children)});
    }
  }
  return {};
}

// Shortens a path in one pass: an empty one becomes ".", "/a/../../b" becomes "/b" and "a/../../b"
// becomes "../b". Links aren't resolved, so ".." removes the element written before it, wherever
// that leads on disk.
std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0; // out must not be shortened below this
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      // The branch above took a lone final dot, so reading path[r + 1] in this condition stays in
      // range.
      r += 2;
      // With `out` at "a/b", the steps below drop "b" and then the slash, leaving "a".
      if (out.size() > dotdot) {
        // Drop the last element.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') {
          out.pop_back();
        }
        if (out.size() > dotdot && out.back() == '/') {
          out.pop_back();
        }
      } else if (!rooted) {
        // Nothing left to remove: keep the "..".
        if (!out.empty()) {
          out += '/';
        }
        out += "..";
        // A kept ".." can't be removed by a later one: "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      // A rooted `out` of size 1 is just "/", which already separates.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out += '/';
      }
      for (; r < n && path[r] != '/'; ++r) {
        out += path[r];
      }
    }
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    return cleanPath(name);
  }
  if (name.empty()) {
    return cleanPath(dir);
  }
  // An absolute name doesn't replace `dir`: "a" and "/b" give "a/b", while "a" and "../b" give
  // "b".
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

Status makeNamedPipe(std::string_view path) {
  const std::string name(path);
  // Only the owner gets access. A name already in use makes mkfifo fail, which is returned as an
  // error.
  if (::mkfifo(name.c_str(), 0600) != 0) {
    return fail(os::pathError("mkfifo", name, errno));
  }
  return {};
}

} // namespace kmr::platform::fs
