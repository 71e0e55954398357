#include "client/config.h"

#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/os.h"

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

// `parts` joined with the platform's separator and cleaned lexically
// ("./.kelmora/x" gives ".kelmora/x").
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (auto part : parts) {
    path = platform::fs::joinPath(path, part);
  }
  return path;
}

std::string linkPath(std::string_view dir) {
  return joinPath({dir, ".kelmora", "project.json"});
}

// The directory of a cleaned path that ends in a file name.
std::string parentOf(const std::string& path) {
  return platform::fs::joinPath(path, "..");
}

platform::Status decodeConfig(const json::Value& value, Config& out) {
  json::ObjectReader reader(value, "Config");
  if (auto ok = reader.check(); !ok) {
    return ok;
  }
  for (auto [name, field] :
       {std::pair{"api_url", &out.APIURL}, std::pair{"auth_url", &out.AuthURL},
        std::pair{"key", &out.Key}}) {
    if (auto ok = reader.string(name, *field); !ok) {
      return ok;
    }
  }
  return {};
}

platform::Status decodeLink(const json::Value& value, ProjectLink& out) {
  json::ObjectReader reader(value, "ProjectLink");
  if (auto ok = reader.check(); !ok) {
    return ok;
  }
  for (auto [name, field] : {std::pair{"project_id", &out.ProjectID},
                             std::pair{"slug", &out.Slug}}) {
    if (auto ok = reader.string(name, *field); !ok) {
      return ok;
    }
  }
  return {};
}

template <typename T, typename Decode>
platform::Result<T> loadFile(const std::string& path, Decode decode) {
  auto text = os::readFile(path);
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
  return joinPath({*home, ".config", "kelmora", "auth.json"});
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
  return platform::replaceFile(*path, text, kConfigFileBits,
                               platform::FileBits::Exactly);
}

platform::Result<ProjectLink> ReadLink(std::string_view dir) {
  return loadFile<ProjectLink>(linkPath(dir), decodeLink);
}

platform::Status WriteLink(std::string_view dir, std::string_view projectID,
                           std::string_view slug) {
  const std::string path = linkPath(dir);
  if (auto made = os::makeDirs(parentOf(path), kLinkDirBits); !made) {
    return made;
  }
  std::string text = json::indentedStringObject(
      {{"project_id", std::string(projectID)}, {"slug", std::string(slug)}});
  // Somebody may have narrowed or widened the bits on purpose; keep them.
  return platform::replaceFile(path, text, kLinkFileBits,
                               platform::FileBits::KeepExisting);
}

} // namespace kmr::client
