// The two logs of a deployment and its pages.
//
// The build log is stored: every event is appended under the lock, and a
// stream keeps its own position in the list, so a new connection can replay
// from the start or from just after a log line id. The runtime log is not
// stored at all: the application "prints" line n at readyMs + (n-1) *
// interval, so any range of lines can be produced on demand, however long
// the deployment has been running.
#include "emulator/ids.h"
#include "emulator/service.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kmr::emulator {
namespace {

// At most this many runtime lines go out in one batch.
constexpr std::int64_t kMaxBatch = 1000;

Failure noDeployment(std::string_view id) {
  return Failure{404, fmt::format("no deployment {}", id), {}};
}

} // namespace

// Turns a log line id into an index in the event list, for NextBuildEvents to go on from. With
// queued, building, log 1 to 4, ready and end stored, after = 2 matches log 2 at index 3 and gives
// 4, so replay starts at log 3. If no line matches, the result is 0 and everything is replayed.
Outcome<std::size_t> Service::BuildLogStart(std::string_view deploymentId,
                                            std::int64_t after) {
  std::lock_guard lock(mu_);
  Deployment* d = findLocked(deploymentId);
  if (d == nullptr) {
    return std::unexpected(noDeployment(deploymentId));
  }
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < d->events.size(); ++i) {
    if (d->events[i].name == "log" && d->events[i].id <= after) {
      cursor = i + 1;
    }
  }
  return cursor;
}

// Returns all events from cursor on and moves cursor past them. An empty result can mean an
// unknown deployment, a stop or a wait that ran out, and leaves cursor unchanged.
std::vector<LogEvent>
Service::NextBuildEvents(std::string_view deploymentId, std::size_t& cursor,
                         std::chrono::milliseconds maxWait) {
  std::unique_lock lock(mu_);
  Deployment* d = findLocked(deploymentId);
  if (d == nullptr) {
    return {};
  }
  // The condition is tested before sleeping, so events already stored are returned at once. The
  // wait releases mu_, so other threads can append meanwhile, and d must stay valid throughout.
  changed_.wait_for(lock, maxWait,
                    [&] { return stopping_ || cursor < d->events.size(); });
  // Stopping wins even when events are pending.
  if (stopping_ || cursor >= d->events.size()) {
    return {};
  }
  std::vector<LogEvent> events(d->events.begin() + static_cast<long>(cursor),
                               d->events.end());
  cursor = d->events.size();
  return events;
}

std::int64_t Service::runtimeLinesLocked(const Deployment& d) const {
  if (d.readyMs == 0) {
    return 0;
  }
  // At least 1, to keep the division below from dividing by zero.
  auto interval = std::max<std::int64_t>(config_.runtimeInterval.count(), 1);
  return (unixMs() - d.readyMs) / interval + 1;
}

LogEvent Service::runtimeLine(const Deployment& d, std::int64_t n) const {
  static constexpr std::array<std::string_view, 4> kPaths = {
      "/", "/index.html", "/assets/app.js", "/favicon.ico"};
  std::string text = "Listening on port 8080";
  if (n > 1) {
    text = fmt::format("GET {} 200 {}ms",
                       kPaths[static_cast<std::size_t>(n - 2) % kPaths.size()],
                       1 + n * 7 % 23);
  }
  // The ordered type keeps the members as t, s, m; plain json would sort them by name.
  nlohmann::ordered_json data{
      {"t", d.readyMs + (n - 1) * config_.runtimeInterval.count()},
      {"s", "stdout"},
      {"m", text}};
  return {"log", n, data.dump()};
}

// Gives the number of the first line to send, which NextRuntimeLines takes as next. A given after
// wins over tail, and a negative one counts as 0.
Outcome<std::int64_t> Service::RuntimeStart(std::string_view deploymentId,
                                            std::int64_t tail,
                                            std::optional<std::int64_t> after) {
  std::lock_guard lock(mu_);
  Deployment* d = findLocked(deploymentId);
  if (d == nullptr) {
    return std::unexpected(noDeployment(deploymentId));
  }
  if (after) {
    return std::max<std::int64_t>(*after, 0) + 1;
  }
  auto printed = runtimeLinesLocked(*d);
  if (tail > 0) {
    return std::max<std::int64_t>(printed - tail + 1, 1);
  }
  return printed + 1;
}

std::vector<LogEvent>
Service::NextRuntimeLines(std::string_view deploymentId, std::int64_t& next,
                          std::chrono::milliseconds maxWait) {
  std::unique_lock lock(mu_);
  Deployment* d = findLocked(deploymentId);
  if (d == nullptr) {
    return {};
  }
  auto printed = runtimeLinesLocked(*d);
  // Nobody signals a new runtime line, as lines come from the clock alone. The sleep therefore
  // lasts until line next is due, or maxWait if that is sooner or the deployment is not ready.
  // Only stopping ends it early.
  if (next > printed && !stopping_) {
    auto wait = maxWait;
    if (d->readyMs != 0) {
      auto due = d->readyMs + (next - 1) * config_.runtimeInterval.count();
      wait = std::min(wait, std::chrono::milliseconds(
                                std::max<std::int64_t>(due - unixMs(), 0)));
    }
    changed_.wait_for(lock, wait, [this] { return stopping_; });
    printed = runtimeLinesLocked(*d);
  }
  std::vector<LogEvent> lines;
  if (stopping_) {
    return lines;
  }
  // When the batch is full, next names the first line not sent, so the following call continues
  // there without waiting.
  for (; next <= printed && static_cast<std::int64_t>(lines.size()) < kMaxBatch;
       ++next) {
    lines.push_back(runtimeLine(*d, next));
  }
  return lines;
}

Outcome<Page> Service::ServeDeployment(std::string_view shortId,
                                       std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = byShortId_.find(shortId);
  Deployment* d = it == byShortId_.end() ? nullptr : findLocked(it->second);
  return serveLocked(d, fmt::format("deployment {}", shortId), path);
}

Outcome<Page> Service::ServeProject(std::string_view slug,
                                    std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = bySlug_.find(slug);
  Deployment* d = nullptr;
  if (it != bySlug_.end()) {
    // at() relies on every id in bySlug_ also being in projects_, and throws otherwise.
    d = findLocked(projects_.at(it->second).production);
  }
  return serveLocked(d, fmt::format("production of {}", slug), path);
}

Outcome<Page> Service::serveLocked(Deployment* d, std::string_view what,
                                   std::string_view path) {
  if (d == nullptr) {
    return std::unexpected(Failure{404, fmt::format("no {}", what), {}});
  }
  if (d->info.status != "ready") {
    return std::unexpected(
        Failure{404, fmt::format("{} is {}", what, d->info.status), {}});
  }
  // An empty path and "/" both become "/index.html". "/docs" is tried as a file first and then as
  // "/docs/index.html".
  std::string wanted(path.empty() ? "/" : path);
  if (wanted.back() == '/') {
    wanted += "index.html";
  }
  auto entry = d->manifest.find(wanted);
  if (entry == d->manifest.end()) {
    // A directory named without its final "/" serves its index too.
    entry = d->manifest.find(wanted + "/index.html");
  }
  if (entry == d->manifest.end()) {
    return std::unexpected(
        Failure{404, fmt::format("{} has no file {}", what, wanted), {}});
  }
  auto body = blobs_.Get(entry->second.hash);
  if (!body) {
    return std::unexpected(Failure{
        404, fmt::format("storage lacks the contents of {}", wanted), {}});
  }
  return Page{body, entry->second.type};
}

} // namespace kmr::emulator
