#include "cli/account_cmds.h"

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "client/config.h"
#include "client/login.h"
#include "client/projects.h"
#include "platform/fs/walk.h"
#include "platform/system/os.h"

#include <iostream>
#include <string>

// The commands that set up local state: `login` signs in and saves the
// credentials, `link` ties the current directory to a project.
namespace kmr::cli {

using platform::Context;
using platform::Status;

namespace {

// Prints the address before the code, although the code comes first: the
// user's eye goes to what to open, then to what to type.
void showPrompt(std::string_view userCode, std::string_view verificationURL) {
  std::cout << loginPrompt(userCode, verificationURL,
                           platform::os::isTerminal(1));
  std::cout.flush();
}

} // namespace

Status login(const Context& ctx, const Args& args) {
  std::string apiURL;
  std::string authURL;
  const FlagSet flags(
      "login", FlagErrorMode::ExitOnError,
      {textFlag("api", &apiURL,
                platform::os::getEnvOr("KMR_API_URL", kDefaultAPIURL),
                "API URL"),
       textFlag("auth", &authURL,
                platform::os::getEnvOr("KMR_AUTH_URL", kDefaultAuthURL),
                "dashboard URL")});
  if (auto parsed = flags.parse(args); !parsed) {
    return platform::fail(parsed.error());
  }
  // A machine without a name still signs in; the key is then named after
  // nothing.
  auto host = platform::os::hostName();
  const std::string keyName = "kmr cli on " + (host ? *host : std::string());

  auto key = client::Login(ctx, authURL, keyName, showPrompt);
  if (!key) {
    return platform::fail(key.error());
  }
  if (auto saved = client::SaveConfig(apiURL, authURL, *key); !saved) {
    return saved;
  }
  std::cout << "Logged in.\n";
  return {};
}

Status link(const Context& ctx, const Args& args) {
  std::string name;
  const FlagSet flags(
      "link", FlagErrorMode::ExitOnError,
      {textFlag("name", &name, "", "project name (default: directory name)")});
  if (auto parsed = flags.parse(args); !parsed) {
    return platform::fail(parsed.error());
  }
  // Credentials come first, so even a linked directory needs them.
  auto api = client();
  if (!api) {
    return platform::fail(api.error());
  }
  if (auto linked = client::ReadLink("."); linked) {
    // The link file may come with a repository: its values are outside ones.
    const bool terminal = platform::os::isTerminal(1);
    std::cout << "Already linked to " << shown(linked->Slug, terminal) << " ("
              << shown(linked->ProjectID, terminal) << ").\n";
    return {};
  }
  // A missing, unreadable or damaged link file all mean "not linked": a new
  // project is made and its link written over whatever was there.
  if (name.empty()) {
    auto dir = platform::os::currentDir();
    name = platform::fs::baseName(dir ? *dir : std::string());
  }
  // The link file's place is made first: a directory or a disk that cannot
  // take it fails before a project exists that no link would name (and
  // that the next link would make again).
  auto link = client::BeginLink(".");
  if (!link) {
    return platform::fail(link.error());
  }
  auto project = client::CreateProject(*api, ctx, name);
  if (!project) {
    return platform::fail(project.error());
  }
  if (auto written = client::FinishLink(*link, project->ID, project->Slug);
      !written) {
    return written;
  }
  std::cout << "Linked to new project "
            << shown(project->Slug, platform::os::isTerminal(1)) << ".\n";
  return {};
}

} // namespace kmr::cli
