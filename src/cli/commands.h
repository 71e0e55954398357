#pragma once

#include "cli/flags.h"
#include "client/api.h"
#include "client/config.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

#include <string>
#include <vector>

// The command operations the frame dispatches to. Each takes the run's
// context and the words after the command word and returns nothing or the
// error the frame prints.
namespace kmr::cli {

platform::Status login(const platform::Context& ctx, const Args& args);
platform::Status link(const platform::Context& ctx, const Args& args);
platform::Status deploy(const platform::Context& ctx, const Args& args);
platform::Status list(const platform::Context& ctx);
platform::Status logs(const platform::Context& ctx, const Args& args);
platform::Status promote(const platform::Context& ctx, const Args& args);

// Opens the API client. With KMR_TOKEN set and not empty, its value is the
// key and the base URL is KMR_API_URL (when set and not empty) or the
// service's default endpoint; the credentials file is not read, and a token
// holding a control character is refused. Otherwise the client comes from
// the saved credentials, or fails with "not logged in; run `kmr login`".
platform::Result<client::Client> client();

// The API client and the project linked to the current directory, for the
// commands that work on that project. Fails as client() does, else with
// "this directory is not linked; run `kmr link` first" (why the link cannot
// be read does not matter: linking again mends every case).
struct ProjectClient {
  client::Client api;
  std::string projectID;
};
platform::Result<ProjectClient> projectClient();

} // namespace kmr::cli
