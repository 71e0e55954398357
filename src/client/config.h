#pragma once

#include "platform/base/error.h"
#include "platform/fs/atomic_file.h"

#include <string>
#include <string_view>

namespace kmr::client {

// The saved credentials (home/.config/kelmora/auth.json).
struct Config {
  std::string APIURL;  // "api_url"
  std::string AuthURL; // "auth_url"
  std::string Key;     // "key"
};

// The link of a directory to a project (DIR/.kelmora/project.json).
struct ProjectLink {
  std::string ProjectID; // "project_id"
  std::string Slug;      // "slug"
};

platform::Result<std::string> ConfigPath();
platform::Result<Config> LoadConfig();
// Replaces the credentials file with the three values. When it cannot be
// replaced, the values are written to "auth.json.new" beside it if that
// works, and the error names that file, so that a new key is not lost.
platform::Status SaveConfig(std::string_view apiURL, std::string_view authURL,
                            std::string_view key);
platform::Result<ProjectLink> ReadLink(std::string_view dir);
platform::Status WriteLink(std::string_view dir, std::string_view projectID,
                           std::string_view slug);
// WriteLink in two steps, for a link whose values come from a project yet
// to be made: BeginLink makes the directory and the new file's place (with
// room for the values) and fails as WriteLink would when the directory or
// the disk cannot take it; FinishLink writes the values in place.
platform::Result<platform::PendingReplacement> BeginLink(std::string_view dir);
platform::Status FinishLink(platform::PendingReplacement& link,
                            std::string_view projectID, std::string_view slug);

} // namespace kmr::client
