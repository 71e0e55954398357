#pragma once

#include "client/api.h"

#include <string>
#include <string_view>
#include <vector>

namespace kmr::client {

struct Project {
  std::string ID;   // "id"
  std::string Slug; // "slug"
  std::string Name; // "name"
};

struct Deployment {
  std::string ID;      // "id", 26 characters
  std::string ShortID; // "short_id"
  std::string Target;  // "target"
  std::string Status;  // "status"
  std::string URL;     // "url"
};

// Fill a record from a reply by the JSON reading rules.
platform::Status decodeProject(const platform::json::Value& value,
                               Project& out);
platform::Status decodeDeployment(const platform::json::Value& value,
                                  Deployment& out);

// An id placed into a URL path: every byte outside A-Z a-z 0-9 and
// - . _ ~ $ & + : = @ becomes %XX (upper-case hex).
std::string pathSegment(std::string_view id);

// POST /v1/projects {"name": name}.
platform::Result<Project> CreateProject(const Client& c,
                                        const platform::Context& ctx,
                                        std::string_view name);
// GET /v1/projects/{id}/deployments, in the service's order (null gives []).
platform::Result<std::vector<Deployment>>
ListDeployments(const Client& c, const platform::Context& ctx,
                std::string_view projectID);
// A 26-byte id as it is; otherwise the short id looked up in the project
// linked to the current directory.
platform::Result<std::string> ResolveDeployment(const Client& c,
                                                const platform::Context& ctx,
                                                std::string_view typed);
// POST /v1/deployments/{id}/promote, no body.
platform::Result<Deployment>
Promote(const Client& c, const platform::Context& ctx, std::string_view id);

} // namespace kmr::client
