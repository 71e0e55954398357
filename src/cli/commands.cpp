#include "cli/commands.h"

#include "client/config.h"

namespace kmr::cli {

platform::Result<client::Client> client() {
  // Why the credentials cannot be used does not help the user: signing in
  // again mends every case.
  auto config = client::LoadConfig();
  if (!config || config->Key.empty()) {
    // Exact text, matched by users' scripts: keep it byte for byte.
    return platform::fail("not logged in; run `kmr login`");
  }
  return client::NewClient(config->APIURL, config->Key);
}

platform::Result<ProjectClient> projectClient() {
  auto api = client();
  if (!api) {
    return platform::fail(api.error());
  }
  auto link = client::ReadLink(".");
  if (!link) {
    // Exact text, matched by users' scripts: keep it byte for byte.
    return platform::fail("this directory is not linked; run `kmr link` first");
  }
  return ProjectClient{std::move(*api), std::move(link->ProjectID)};
}

} // namespace kmr::cli
