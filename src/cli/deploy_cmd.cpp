#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "client/deploy.h"
#include "client/logs.h"
#include "platform/system/os.h"
#include "platform/system/std_streams.h"
#include "platform/system/terminal.h"

#include <iostream>
#include <optional>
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
  auto positional = flags.parse(args);
  if (!positional) {
    return platform::fail(positional.error());
  }
  // Words after DIR are ignored.
  const std::string dir = positional->empty() ? "." : positional->front();

  // The link of the current directory names the project, whatever DIR is.
  auto project = projectClient();
  if (!project) {
    return platform::fail(project.error());
  }
  const std::string target = prod ? "production" : "preview";

  // On a terminal, a live line on standard error shows the hashing and the
  // uploads; it is gone before the deploy's outcome is printed. A terminal
  // that would show its carriage return and erase as text gets none.
  std::optional<ProgressLine> live;
  std::optional<ProgressTicker> ticker;
  client::Progress progress = printLine;
  if (platform::terminalInterpretsEscapes(2)) {
    live.emplace([](std::string_view text) { std::cerr << text; },
                 platform::systemClock(),
                 [] { return platform::terminal::columns(2); });
    ticker.emplace(*live);
    progress = [&live](std::string_view line) {
      live->printOut([line] { printLine(line); });
    };
  }
  client::DeployObserver* observer = live ? &*live : nullptr;

  if (prebuilt) {
    auto result = client::Deploy(project->api, ctx, project->projectID, dir,
                                 target, progress, observer);
    ticker.reset();
    if (!result) {
      return platform::fail(result.error());
    }
    std::cout << target << " deployment ready: "
              << shown(result->Deployment.URL, platform::os::isTerminal(1))
              << '\n';
    return {};
  }

  auto result = client::DeployRemote(project->api, ctx, project->projectID, dir,
                                     target, progress, observer);
  ticker.reset();
  if (!result) {
    return platform::fail(result.error());
  }
  const auto& created = result->Deployment;
  const bool terminal = platform::os::isTerminal(1);
  std::cout << "Queued " << target << " deployment "
            << shown(created.ShortID, terminal) << "\n\n"
            << std::flush;
  auto status =
      client::FollowLogs(project->api, ctx, created.ID, std::cout,
                         {.terminal = terminal,
                          .colours = platform::terminalInterpretsEscapes(1)});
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
