#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "client/logs.h"
#include "client/projects.h"
#include "platform/system/os.h"
#include "platform/system/std_streams.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

// The commands that look at deployments: `ls` lists those of the linked
// project, `logs` follows a build log or what the application prints, and
// `promote` points production at one. Ids typed by the user may be short
// ids of the linked project. `logs` stops when standard output's reader has
// gone; every other command writes on regardless.
namespace kmr::cli {

using platform::Context;
using platform::Status;

namespace {

// How often `followWhileRead` asks whether standard output's reader is
// still there.
constexpr std::chrono::milliseconds kReaderCheck{200};

// Runs `follow` with a child of `ctx` that is cancelled as soon as standard
// output turns out to be a pipe whose reader has gone (`kmr logs ID | head
// -n 1`): a log is followed for someone, and a runtime log has no end of its
// own. The watch asks the system every kReaderCheck, so a stream that has
// gone quiet stops too, without waiting for a write to fail. Then the
// follow ends quietly, without an error line and with status 0: the reader
// chose to stop reading, as Ctrl+C ends a runtime log.
Status followWhileRead(const Context& ctx,
                       const std::function<Status(const Context&)>& follow) {
  const Context following = ctx.child();
  const Context watching;
  std::atomic<bool> gone{false};
  std::thread watcher([&] {
    while (watching.waitFor(kReaderCheck)) {
      if (platform::standardOutputGone()) {
        gone = true;
        following.cancel(platform::Error("standard output closed"));
        return;
      }
    }
  });
  Status result = follow(following);
  watching.cancel();
  watcher.join();
  if (gone) {
    return {};
  }
  return result;
}

} // namespace

Status list(const Context& ctx) {
  auto project = projectClient();
  if (!project) {
    return platform::fail(project.error());
  }
  auto deployments =
      client::ListDeployments(project->api, ctx, project->projectID);
  if (!deployments) {
    return platform::fail(deployments.error());
  }
  return writeDeployments(std::cout, *deployments, platform::os::isTerminal(1));
}

Status logs(const Context& ctx, const Args& args) {
  bool runtime = false;
  std::int64_t tail = 0;
  const FlagSet flags(
      "logs", FlagErrorMode::ReturnError,
      {switchFlag(
           "runtime", &runtime, false,
           "show what the running application prints, instead of the build "
           "log"),
       intFlag("tail", &tail, 100,
               "with --runtime: how many recent lines to start with")});
  auto positional = flags.parse(args);
  if (!positional) {
    return platform::fail(positional.error());
  }
  // Checked before the credentials, so a wrong call says so first.
  if (positional->size() != 1) {
    return platform::fail(
        "usage: kmr logs [--runtime [--tail N]] <deployment id>");
  }
  auto c = client();
  if (!c) {
    return platform::fail(c.error());
  }
  auto id = client::ResolveDeployment(*c, ctx, positional->front());
  if (!id) {
    return platform::fail(id.error());
  }
  // Log lines reach standard output one received piece at a time, each
  // flushed at once: unbuffered, each piece is one write straight from the
  // reader's text, not copied into a buffer first. Nothing has been written
  // to standard output yet.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const client::FollowOptions options{
      .terminal = platform::os::isTerminal(1),
      .colours = platform::terminalInterpretsEscapes(1)};
  return followWhileRead(ctx, [&](const Context& following) -> Status {
    if (runtime) {
      return client::FollowRuntimeLogs(*c, following, *id, tail, std::cout,
                                       options);
    }
    // Only `deploy` cares how the build ended; following it is all here.
    auto status = client::FollowLogs(*c, following, *id, std::cout, options);
    if (!status) {
      return platform::fail(status.error());
    }
    return {};
  });
}

Status promote(const Context& ctx, const Args& args) {
  // The word is an id whatever it looks like: promote takes no flags.
  if (args.size() != 1) {
    // Exact text, matched by users' scripts: keep it byte for byte.
    return platform::fail("usage: kmr promote <deployment id>");
  }
  auto c = client();
  if (!c) {
    return platform::fail(c.error());
  }
  auto id = client::ResolveDeployment(*c, ctx, args.front());
  if (!id) {
    return platform::fail(id.error());
  }
  auto promoted = client::Promote(*c, ctx, *id);
  if (!promoted) {
    return platform::fail(promoted.error());
  }
  std::cout << "Production now points at "
            << shown(promoted->ShortID, platform::os::isTerminal(1)) << '\n';
  return {};
}

} // namespace kmr::cli
