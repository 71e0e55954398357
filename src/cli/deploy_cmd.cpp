#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "client/config.h"
#include "client/deploy.h"
#include "client/logs.h"
#include "platform/os.h"

#include <iostream>
#include <string>
#include <string_view>

// `kmr deploy [--prod] [--prebuilt] [DIR]`: uploads DIR as a new deployment
// of the project the current directory is linked to. Prebuilt output is
// served as uploaded; source is built by the service, whose build log is
// followed until it ends.
namespace kmr::cli {

using platform::Context;
using platform::Status;

namespace {

// Progress lines appear as they happen, also when standard output is a pipe.
void printLine(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

} // namespace

Status deploy(const Context& ctx, const Args& args) {
  bool prod = false;
  bool prebuilt = false;
  const FlagSet flags(
      "deploy", FlagErrorMode::ExitOnError,
      {switchFlag("prod", &prod, false, "deploy to production"),
       switchFlag("prebuilt", &prebuilt, false,
                  "upload DIR as-is instead of building it remotely")});
  auto positional = flags.parseOrExit(args);
  if (!positional) {
    return platform::fail(positional.error());
  }
  // Words after DIR are ignored.
  const std::string dir = positional->empty() ? "." : positional->front();

  auto c = client();
  if (!c) {
    return platform::fail(c.error());
  }
  // The link of the current directory names the project, whatever DIR is.
  auto link = client::ReadLink(".");
  if (!link) {
    return platform::fail("this directory is not linked; run `kmr link` first");
  }
  const std::string target = prod ? "production" : "preview";

  if (prebuilt) {
    auto result =
        client::Deploy(*c, ctx, link->ProjectID, dir, target, printLine);
    if (!result) {
      return platform::fail(result.error());
    }
    std::cout << target << " deployment ready: "
              << shown(result->Deployment.URL, platform::os::isTerminal(1))
              << '\n';
    return {};
  }

  auto result =
      client::DeployRemote(*c, ctx, link->ProjectID, dir, target, printLine);
  if (!result) {
    return platform::fail(result.error());
  }
  const auto& created = result->Deployment;
  const bool terminal = platform::os::isTerminal(1);
  std::cout << "Queued " << target << " deployment "
            << shown(created.ShortID, terminal) << "\n\n"
            << std::flush;
  auto status = client::FollowLogs(*c, ctx, created.ID, std::cout,
                                   {.terminal = platform::os::isTerminal(1)});
  if (!status) {
    return platform::fail(status.error());
  }
  // Only exactly "ready" counts: "Ready" or "ready " is another status.
  if (*status != "ready") {
    return platform::fail("deployment " + *status);
  }
  std::cout << '\n'
            << target << " deployment ready: " << shown(created.URL, terminal)
            << '\n';
  return {};
}

} // namespace kmr::cli
