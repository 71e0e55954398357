#include "client/projects.h"

#include "client/config.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

#include <fmt/format.h>
#include <utility>

namespace kmr::client {

namespace json = platform::json;
using platform::Context;
using platform::Status;

namespace {

// A full deployment id is exactly this many bytes; anything else is a short
// id that has to be looked up.
constexpr std::size_t kFullIDLength = 26;

} // namespace

Status decodeProject(const json::Value& value, Project& out) {
  return json::readFields(
      value, "Project",
      {{"id", &out.ID}, {"slug", &out.Slug}, {"name", &out.Name}});
}

Status decodeDeployment(const json::Value& value, Deployment& out) {
  return json::readFields(value, "Deployment",
                          {{"id", &out.ID},
                           {"short_id", &out.ShortID},
                           {"target", &out.Target},
                           {"status", &out.Status},
                           {"url", &out.URL}});
}

std::string pathSegment(std::string_view id) {
  return platform::text::pathEscape(id);
}

platform::Result<Project> CreateProject(const Client& c, const Context& ctx,
                                        std::string_view name) {
  std::string body;
  json::Writer(body).beginObject().key("name").string(name).endObject();
  Project project;
  auto sent =
      c.do_(ctx, "POST", "/v1/projects", &body, [&](const json::Value& value) {
        return decodeProject(value, project);
      });
  if (!sent) {
    return platform::fail(sent.error());
  }
  return project;
}

platform::Result<std::vector<Deployment>>
ListDeployments(const Client& c, const Context& ctx,
                std::string_view projectID) {
  std::vector<Deployment> deployments;
  auto decode = [&](const json::Value& value) -> Status {
    if (json::isNull(value)) {
      return {};
    }
    if (!json::isArray(value)) {
      return platform::fail(
          fmt::format("json: cannot unmarshal {} into []Deployment",
                      json::typeName(value)));
    }
    // Sized once: growing by doubling would hold up to three times the list.
    const auto items = json::elements(value);
    deployments.reserve(items.size());
    for (const json::Value* item : items) {
      // A null entry stays an empty record, as the reading rules say.
      Deployment deployment;
      if (auto ok = decodeDeployment(*item, deployment); !ok) {
        return ok;
      }
      deployments.push_back(std::move(deployment));
    }
    return {};
  };
  auto sent = c.do_(ctx, "GET",
                    "/v1/projects/" + pathSegment(projectID) + "/deployments",
                    nullptr, decode);
  if (!sent) {
    return platform::fail(sent.error());
  }
  return deployments;
}

platform::Result<std::string>
ResolveDeployment(const Client& c, const Context& ctx, std::string_view typed) {
  if (typed.size() == kFullIDLength) {
    return std::string(typed);
  }
  // Why the link cannot be read does not matter to the user: either way a
  // short id means nothing outside a linked project.
  auto link = ReadLink(".");
  if (!link) {
    return platform::fail(
        "pass the full deployment id, or run this inside a linked project");
  }
  auto deployments = ListDeployments(c, ctx, link->ProjectID);
  if (!deployments) {
    return platform::fail(deployments.error());
  }
  for (const auto& deployment : *deployments) {
    if (deployment.ShortID == typed) {
      return deployment.ID;
    }
  }
  // Exact text, matched by users' scripts: keep it byte for byte.
  return platform::fail(fmt::format("no deployment {} in this project",
                                    platform::text::quote(typed)));
}

platform::Result<Deployment> Promote(const Client& c, const Context& ctx,
                                     std::string_view id) {
  Deployment deployment;
  auto sent =
      c.do_(ctx, "POST", "/v1/deployments/" + pathSegment(id) + "/promote",
            nullptr, [&](const json::Value& value) {
              return decodeDeployment(value, deployment);
            });
  if (!sent) {
    return platform::fail(sent.error());
  }
  return deployment;
}

} // namespace kmr::client
