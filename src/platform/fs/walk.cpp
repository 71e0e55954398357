#include "platform/fs/walk.h"

#include "platform/fs/files.h"
#include "platform/system/os.h"
#include "platform/system/os_detail.h"
#include "platform/text/text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kmr::platform::fs {

namespace {

using detail::Child;
using detail::isSeparator;
using detail::kSeparator;

// One directory on the walk's stack: its children, sorted, and the next one
// to visit.
struct Frame {
  std::string path;
  std::string relative; // empty for the root
  std::vector<Child> children;
  std::size_t next = 0;
};

// The entries of the open directory `dir`, whose path is `path`, in
// ascending byte order of their (UTF-8) names.
Result<std::vector<Child>> list(const Context& ctx,
                                Result<detail::Directory> dir,
                                const std::string& path, WalkOptions options) {
  if (!dir) {
    return fail(dir.error());
  }
  if (ctx.done()) {
    return fail(Context::canceledError());
  }
  auto children =
      detail::listDirectory(std::move(*dir), path, options.stampFiles);
  if (!children) {
    return children;
  }
  // std::string compares as unsigned bytes: ascending byte order.
  std::sort(children->begin(), children->end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

} // namespace

std::string_view baseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  path.remove_prefix(detail::volumeLength(path));
  while (path.size() > 1 && isSeparator(path.back())) {
    path.remove_suffix(1);
  }
  auto slash = std::find_if(path.rbegin(), path.rend(), isSeparator);
  if (slash != path.rend() && path.size() > 1) {
    path.remove_prefix(static_cast<std::size_t>(path.rend() - slash));
  }
  return path;
}

namespace {

// Sets `path` to the child path under a directory path that is already
// clean (reusing what `path` holds: a walk forms one path a file).
void setChildPath(std::string& path, const std::string& dir,
                  std::string_view name) {
  if (dir == ".") {
    path.assign(name);
    return;
  }
  path.assign(dir);
  if (!isSeparator(dir.back())) {
    path += kSeparator;
  }
  path += name;
}

// How many leading elements `a` and `b` share, as the length of that part of
// `a` (separators between elements included, the one after them not).
std::size_t sharedElements(std::string_view a, std::string_view b) {
  std::size_t shared = 0;
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    ++i;
    const bool aEnds = i == a.size() || isSeparator(a[i]);
    const bool bEnds = i == b.size() || isSeparator(b[i]);
    if (aEnds && bEnds) {
      shared = i;
    }
  }
  return shared;
}

// The length of the leading part of the absolute path `clean` that names the
// current directory or one of its ancestors, as the system (getcwd) or the
// shell ($PWD, when it is the current directory) spells it; 0 for a relative
// path. Those elements are where the user stands, not something a project
// ships: a system's own links there (a "/home" leading to "/var/home") are
// passed, so that "$PWD/dist" is taken in as "dist" is.
std::size_t standingLength(const std::string& clean) {
  if (detail::volumeLength(clean) == 0 &&
      (clean.empty() || !isSeparator(clean.front()))) {
    return 0;
  }
  std::size_t longest = 0;
  auto consider = [&](const std::string& dir) {
    const std::string cleanDir = cleanPath(dir);
    longest = std::max(longest, sharedElements(clean, cleanDir));
  };
  auto current = os::currentDir();
  if (current) {
    consider(*current);
  }
  if (auto shell = os::getEnv("PWD"); current && shell && !shell->empty()) {
    auto here = os::fileId(".");
    auto there = os::fileId(*shell);
    if (here && there && *here == *there) {
      consider(*shell);
    }
  }
  // Where the next element starts.
  if (longest < clean.size() && isSeparator(clean[longest])) {
    ++longest;
  }
  return longest;
}

// The kind of the root, which `clean` names in its cleaned form. A path
// resolves through every element, and a link among them (a repository's
// "dist" leading to the user's keys) would take the walk elsewhere however
// the root is written: "dist/" and "dist/." follow a last-element link that
// "dist" does not, and "a/dist" follows "a". So every element is examined on
// its own, links not followed, and the first one that is a link or of
// another kind that no path may pass (a junction on Windows) is the root's
// kind: the walk then takes in nothing, as for a root that is itself a
// link. ".." is taken lexically, as the cleaned form has it; leading ".."
// elements lead up from the current directory, where no link can be.
// Failures, and a file written as a directory ("file/"), are examined as
// the root was passed, so that their errors read as they always did.
Result<Kind> examineRoot(const std::string& asPassed, const std::string& clean,
                         std::size_t standing) {
  std::size_t at = detail::volumeLength(clean);
  if (at < clean.size() && isSeparator(clean[at])) {
    ++at; // the root of the volume, which is no link
  }
  at = std::max(at, standing);
  Kind last = Kind::Directory; // of "/", "C:\" and leading ".." alike
  while (at < clean.size()) {
    std::size_t end = at;
    while (end < clean.size() && !isSeparator(clean[end])) {
      ++end;
    }
    if (std::string_view(clean).substr(at, end - at) != "..") {
      auto kind = detail::examine(clean.substr(0, end));
      if (!kind) {
        auto whole = detail::examine(asPassed);
        return whole ? kind : whole;
      }
      last = *kind;
      if (last == Kind::Symlink || last == Kind::Other) {
        // A root that leads nowhere still fails as it always did.
        if (!os::fileId(clean)) {
          if (auto whole = detail::examine(asPassed); !whole) {
            return whole;
          }
        }
        return last;
      }
    }
    at = end + 1;
  }
  return last == Kind::Directory ? last : detail::examine(asPassed);
}

} // namespace

Status walk(const Context& ctx, std::string_view root, const Visitor& visit,
            WalkOptions options) {
  const std::string rootText(root);
  const std::string rootPath = cleanPath(rootText);
  const std::size_t standing = standingLength(rootPath);
  auto examined = examineRoot(rootText, rootPath, standing);
  if (!examined) {
    return fail(examined.error());
  }
  const Kind rootKind = *examined;
  auto answer = visit(Entry{rootText, ".", baseName(rootText), rootKind});
  if (!answer) {
    return fail(answer.error());
  }
  if (rootKind != Kind::Directory || *answer != Visit::Continue) {
    return {};
  }
  // Opened by its cleaned path, whose elements were examined, none of them
  // followed should it have become a link since: what was checked is what
  // is entered.
  auto rootChildren =
      list(ctx, detail::openRoot(rootPath, standing), rootPath, options);
  if (!rootChildren) {
    return fail(rootChildren.error());
  }
  std::vector<Frame> stack;
  stack.push_back(Frame{rootPath, "", std::move(*rootChildren)});
  std::string path;     // of the entry visited, formed in place
  std::string relative; // the same
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    if (ctx.done()) {
      return fail(Context::canceledError());
    }
    const Child& child = top.children[top.next++];
    setChildPath(path, top.path, child.name);
    relative.assign(top.relative);
    if (!relative.empty()) {
      relative += '/';
    }
    relative += child.name;
    answer = visit(
        Entry{path, relative, child.name, child.kind,
              child.stamp ? &*child.stamp : nullptr,
              child.kind == Kind::Regular && child.id ? &*child.id : nullptr});
    if (!answer) {
      return fail(answer.error());
    }
    if (*answer == Visit::Stop) {
      return {};
    }
    if (child.kind == Kind::Directory && *answer == Visit::Continue) {
      auto children =
          list(ctx, detail::openListed(path, child.id), path, options);
      if (!children) {
        return fail(children.error());
      }
      stack.push_back(Frame{path, relative, std::move(*children)});
    }
  }
  return {};
}

Error replacedError(std::string_view path) {
  return Error("open " + text::boundedPath(path) +
               ": replaced while the tree was walked");
}

std::string cleanPath(std::string_view path) {
  // A volume name ("C:" on Windows) is kept as it is; the rest is cleaned.
  const std::size_t volume = detail::volumeLength(path);
  std::string out(path.substr(0, volume));
  path.remove_prefix(volume);
  if (path.empty()) {
    return volume > 0 && out.size() == 2 ? out + "." : out.empty() ? "." : out;
  }
  const bool rooted = isSeparator(path.front());
  const std::size_t n = path.size();
  out.reserve(volume + n);
  std::size_t r = 0;
  std::size_t dotdot = volume; // out must not be shortened below this
  if (rooted) {
    out += kSeparator;
    r = 1;
    dotdot = volume + 1;
  }
  const std::size_t start = dotdot;
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        out.pop_back();
        while (out.size() > dotdot && out.back() != kSeparator) {
          out.pop_back();
        }
        if (out.size() > dotdot && out.back() == kSeparator) {
          out.pop_back();
        }
      } else if (!rooted) {
        // Nothing left to remove: keep the "..".
        if (out.size() > start) {
          out += kSeparator;
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() > start) {
        out += kSeparator;
      }
      for (; r < n && !isSeparator(path[r]); ++r) {
        out += path[r];
      }
    }
  }
  return out.size() == volume ? out + "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    return cleanPath(name);
  }
  if (name.empty()) {
    return cleanPath(dir);
  }
  std::string joined(dir);
  joined += kSeparator;
  joined += name;
  return cleanPath(joined);
}

} // namespace kmr::platform::fs
