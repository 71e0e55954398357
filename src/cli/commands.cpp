#include "cli/commands.h"

#include "cli/account_cmds.h"
#include "client/config.h"
#include "platform/net/http.h"
#include "platform/system/os.h"

#include <optional>

namespace kmr::cli {

namespace {

// The key that KMR_TOKEN gives, when it is set and not empty: where no
// browser can sign in (CI), the key comes from the environment and no
// credentials file is read or needed.
std::optional<std::string> tokenFromEnvironment() {
  auto token = platform::os::getEnv("KMR_TOKEN");
  if (!token || token->empty()) {
    return std::nullopt;
  }
  return token;
}

} // namespace

platform::Result<client::Client> client() {
  if (auto token = tokenFromEnvironment()) {
    // Refused here, with a message that names the variable and never shows
    // the value, rather than by the HTTP layer after the request is built.
    // A line break copied in with the secret is the usual culprit.
    if (!platform::http::isSendable(*token)) {
      return platform::fail(
          "KMR_TOKEN holds a control character (a line break?); set it to "
          "the API key alone");
    }
    return client::NewClient(
        platform::os::getEnvOr("KMR_API_URL", kDefaultAPIURL), *token);
  }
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
