#include "platform/fs/files.h"
#include "platform/fs/stat_posix.h"
#include "platform/system/os_detail.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace kmr::platform {

namespace {

fs::Kind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) {
    return fs::Kind::Regular;
  }
  if (S_ISDIR(mode)) {
    return fs::Kind::Directory;
  }
  if (S_ISLNK(mode)) {
    return fs::Kind::Symlink;
  }
  return fs::Kind::Other;
}

// Closes the directory stream on every way out of listDirectory().
struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};

} // namespace

std::size_t detail::volumeLength(std::string_view) { return 0; }

Result<fs::Kind> detail::examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(os::pathError("lstat", path, errno));
  }
  return kindOfMode(st.st_mode);
}

// Each entry gets its kind from the listing itself; file systems that do not
// report kinds get an lstat of the entry. Stamps come from an examination
// of the name within the open directory.
Result<std::vector<detail::Child>>
detail::listDirectory(const std::string& path, bool stampFiles) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return fail(os::pathError("open", path, errno));
  }
  DirCloser closer{dir};
  std::vector<Child> children;
  for (;;) {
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
    const bool examine =
        entry->d_type == DT_UNKNOWN || (stampFiles && entry->d_type == DT_REG);
    fs::Kind kind = fs::Kind::Other;
    std::optional<os::FileStamp> stamp;
    if (examine) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
          0) {
        if (errno == ENOENT) {
          continue; // removed since it was listed
        }
        return fail(os::pathError("lstat", fs::joinPath(path, name), errno));
      }
      kind = kindOfMode(st.st_mode);
      if (stampFiles && kind == fs::Kind::Regular) {
        stamp = detail::stampOf(st);
      }
    } else if (entry->d_type == DT_REG) {
      kind = fs::Kind::Regular;
    } else if (entry->d_type == DT_DIR) {
      kind = fs::Kind::Directory;
    } else if (entry->d_type == DT_LNK) {
      kind = fs::Kind::Symlink;
    }
    children.push_back(Child{std::string(name), kind, stamp});
  }
  return children;
}

Status fs::makeNamedPipe(std::string_view path) {
  const std::string name(path);
  if (::mkfifo(name.c_str(), 0600) != 0) {
    return fail(os::pathError("mkfifo", name, errno));
  }
  return {};
}

} // namespace kmr::platform
