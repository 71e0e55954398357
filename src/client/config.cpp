#include "client/config.h"

#include "platform/fs/atomic_file.h"
#include "platform/fs/files.h"
#include "platform/fs/walk.h"
#include "platform/system/os.h"
#include "platform/text/json.h"

#include <string>

namespace kmr::client {

namespace json = platform::json;
namespace os = platform::os;

namespace {

// The credentials hold a key: its directory and the file are the user's
// alone. The link file is ordinary project data.
constexpr unsigned kConfigDirBits = 0700;
constexpr unsigned kConfigFileBits = 0600;
constexpr unsigned kLinkDirBits = 0755;
constexpr unsigned kLinkFileBits = 0644;
// The room a link file is given before its values are known: more than a
// project id and a slug take.
constexpr std::size_t kLinkReserveBytes = 4096;
// Both files hold a few short texts; anything larger is no file of ours.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// `parts` joined with the platform's separator and cleaned lexically
// ("./.kelmora/x" gives ".kelmora/x").
std::string joinNativePath(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (auto part : parts) {
    path = platform::fs::joinPath(path, part);
  }
  return path;
}

std::string linkPath(std::string_view dir) {
  return joinNativePath({dir, ".kelmora", "project.json"});
}

// The directory of a cleaned path that ends in a file name.
std::string parentOf(const std::string& path) {
  return platform::fs::joinPath(path, "..");
}

platform::Status decodeConfig(const json::Value& value, Config& out) {
  return json::readFields(value, "Config",
                          {{"api_url", &out.APIURL},
                           {"auth_url", &out.AuthURL},
                           {"key", &out.Key}});
}

platform::Status decodeLink(const json::Value& value, ProjectLink& out) {
  return json::readFields(
      value, "ProjectLink",
      {{"project_id", &out.ProjectID}, {"slug", &out.Slug}});
}

template <typename T, typename Decode>
platform::Result<T> loadFile(const std::string& path, Decode decode) {
  auto text = os::readFile(path, kMaxFileBytes);
  if (!text) {
    return platform::fail(text.error());
  }
  auto value = json::parseFirst(*text);
  if (!value) {
    return platform::fail(value.error());
  }
  T record;
  if (auto ok = decode(*value, record); !ok) {
    return platform::fail(ok.error());
  }
  return record;
}

} // namespace

platform::Result<std::string> ConfigPath() {
  auto home = os::homeDir();
  if (!home) {
    return platform::fail(home.error());
  }
  return joinNativePath({*home, ".config", "kelmora", "auth.json"});
}

platform::Result<Config> LoadConfig() {
  auto path = ConfigPath();
  if (!path) {
    return platform::fail(path.error());
  }
  return loadFile<Config>(*path, decodeConfig);
}

platform::Status SaveConfig(std::string_view apiURL, std::string_view authURL,
                            std::string_view key) {
  auto path = ConfigPath();
  if (!path) {
    return platform::fail(path.error());
  }
  if (auto made = os::makeDirs(parentOf(*path), kConfigDirBits); !made) {
    return made;
  }
  std::string text =
      json::indentedStringObject({{"api_url", std::string(apiURL)},
                                  {"auth_url", std::string(authURL)},
                                  {"key", std::string(key)}});
  // Whatever bits an older file had, a file holding the key stays private.
  auto replaced = platform::replaceFile(*path, text, kConfigFileBits,
                                        platform::FileBits::Exactly,
                                        platform::Links::Follow);
  if (replaced) {
    return {};
  }
  // The service has just made the key and shows it only once: when the old
  // file cannot be replaced (another program holds it), the key is kept
  // beside it under a new name rather than lost.
  const std::string aside = *path + ".new";
  if (!platform::replaceFile(aside, text, kConfigFileBits,
                             platform::FileBits::Exactly,
                             platform::Links::Replace)) {
    return replaced;
  }
  return platform::fail(replaced.error().message() +
                        " (the new credentials were saved in " + aside +
                        "; rename it to " +
                        std::string(platform::fs::baseName(*path)) + ")");
}

platform::Result<ProjectLink> ReadLink(std::string_view dir) {
  return loadFile<ProjectLink>(linkPath(dir), decodeLink);
}

platform::Result<platform::PendingReplacement> BeginLink(std::string_view dir) {
  const std::string path = linkPath(dir);
  // A ".kelmora" that is a link may lead anywhere: it gives way to a
  // directory of the project's own.
  if (auto removed = os::removeIfLink(parentOf(path)); !removed) {
    return platform::fail(removed.error());
  }
  if (auto made = os::makeDirs(parentOf(path), kLinkDirBits); !made) {
    return platform::fail(made.error());
  }
  // Somebody may have narrowed or widened the bits on purpose; keep them.
  // A link at the file's place may have come with the project and lead to
  // any file of the user's: it is replaced, never written through.
  return platform::PendingReplacement::begin(
      path, kLinkFileBits, platform::FileBits::KeepExisting,
      platform::Links::Replace, kLinkReserveBytes);
}

platform::Status FinishLink(platform::PendingReplacement& link,
                            std::string_view projectID, std::string_view slug) {
  return link.commit(json::indentedStringObject(
      {{"project_id", std::string(projectID)}, {"slug", std::string(slug)}}));
}

platform::Status WriteLink(std::string_view dir, std::string_view projectID,
                           std::string_view slug) {
  auto link = BeginLink(dir);
  if (!link) {
    return platform::fail(link.error());
  }
  return FinishLink(*link, projectID, slug);
}

} // namespace kmr::client
