#include "client/logs.h"

#include "platform/net/http.h"

#include <algorithm>
#include <chrono>

namespace kmr::client {
namespace {

constexpr int kBuildLogMaxFailures = 5;
constexpr int kRuntimeLogMaxFailures = 10;
constexpr int kRuntimeLogMaxWaitSeconds = 5;

// Replies below 500 (401, 403, 404, ...) will not change by asking again.
bool isFinal(const platform::Error& error) {
  const auto* api = error.find<APIError>();
  return api != nullptr && api->Status < 500;
}

// Log streams stay open as long as the build runs: no whole-request limit.
std::unique_ptr<platform::http::Client> streamClient() {
  return std::make_unique<platform::http::Client>(std::chrono::milliseconds(0));
}

} // namespace

StreamResult followOnce(const Client& c, const platform::Context& ctx,
                        const platform::http::Client& http, std::string_view id,
                        std::string_view from, std::ostream& out,
                        const FollowOptions& options) {
  return followStream(c, ctx, http, id, "logs", from, out, options.terminal,
                      options.colours);
}

platform::Result<std::string> followBuildLog(const platform::Context& ctx,
                                             const platform::Clock& clock,
                                             const StreamConnect& connect) {
  std::string resume;
  std::string status;
  int failures = 0;
  for (;;) {
    StreamResult got = connect("logs", resume);
    if (!got.status.empty()) {
      status = got.status;
    }
    if (!got.resume.empty()) {
      resume = got.resume;
    }
    if (got.ended) {
      return status;
    }
    if (ctx.done()) {
      return platform::fail(platform::Context::canceledError());
    }
    // Exact texts, here and below, matched by users' scripts: keep them
    // byte for byte.
    platform::Error error =
        got.error.value_or(platform::Error("log stream ended"));
    if (isFinal(error)) {
      return platform::fail(std::move(error));
    }
    // The counter never goes down: a build log gets six connections in all.
    if (++failures > kBuildLogMaxFailures) {
      return platform::fail(error.wrap("log stream kept failing"));
    }
    // A plain sleep: a cancellation takes effect at the next connection,
    // which fails at once on the cancelled context.
    clock.sleep(std::chrono::seconds(failures));
  }
}

platform::Status followRuntimeLog(const platform::Context& ctx,
                                  const platform::Clock& clock,
                                  std::int64_t tail,
                                  const StreamConnect& connect) {
  std::string resume;
  int failures = 0;
  for (;;) {
    // Recent lines are asked for until a resume position is held.
    std::string stream = "runtime-logs";
    if (resume.empty() && tail > 0) {
      stream += "?tail=" + std::to_string(tail);
    }
    StreamResult got = connect(stream, resume);
    if (!got.resume.empty()) {
      resume = got.resume;
      failures = 0;
    }
    if (ctx.done()) {
      return {};
    }
    // An "end" event is no end here: the application may print again.
    if (got.error && isFinal(*got.error)) {
      return platform::fail(*got.error);
    }
    if (++failures > kRuntimeLogMaxFailures) {
      if (!got.error) {
        return platform::fail("runtime log stream kept failing: stream ended");
      }
      return platform::fail(got.error->wrap("runtime log stream kept failing"));
    }
    auto wait =
        std::chrono::seconds(std::min(failures, kRuntimeLogMaxWaitSeconds));
    if (!clock.waitFor(ctx, wait)) {
      return {};
    }
  }
}

platform::Result<std::string> FollowLogs(const Client& c,
                                         const platform::Context& ctx,
                                         std::string_view id, std::ostream& out,
                                         const FollowOptions& options) {
  auto http = streamClient();
  return followBuildLog(
      ctx, *c.clock, [&](std::string_view, std::string_view from) {
        return followOnce(c, ctx, *http, id, from, out, options);
      });
}

platform::Status FollowRuntimeLogs(const Client& c,
                                   const platform::Context& ctx,
                                   std::string_view id, std::int64_t tail,
                                   std::ostream& out,
                                   const FollowOptions& options) {
  auto http = streamClient();
  return followRuntimeLog(
      ctx, *c.clock, tail, [&](std::string_view stream, std::string_view from) {
        return followStream(c, ctx, *http, id, stream, from, out,
                            options.terminal, options.colours);
      });
}

} // namespace kmr::client
