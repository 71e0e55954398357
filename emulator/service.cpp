/*
 * Keeps projects and deployments in maps and plays out each source build as a timed series of log
 * events. CreateDeployment checks the manifest against the blob store, then either finishes a
 * prebuilt deployment at once or starts a thread in runBuild that advances it step by step.
 * Progress is appended to the deployment's event list, and changed_ is signalled so that waiting
 * threads look again. Methods ending in Locked expect the caller to hold mu_, which is not
 * recursive. Stop must release that mutex before it joins the builds.
 */
#include "emulator/service.h"

#include "emulator/ids.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kmr::emulator {
namespace {

// A build runs in this many evenly spaced steps over the build time.
constexpr int kBuildSteps = 5;

// Gives the data of status and end events, for example {"status":"ready"}.
std::string statusData(std::string_view status) {
  return nlohmann::json{{"status", status}}.dump();
}

} // namespace

// blobs_ is built from config_, not from the moved-from parameter, so config_ must stay declared
// before blobs_ in the class. An empty data directory is passed on as an empty path, not as a
// relative "blobs".
Service::Service(Config config)
    : config_(std::move(config)),
      blobs_(config_.dataDir.empty() ? std::filesystem::path()
                                     : config_.dataDir / "blobs") {}

Service::~Service() { Stop(); }

// May be called more than once: the destructor calls it again, and by then the list of builds is
// empty.
void Service::Stop() {
  std::vector<std::jthread> builds;
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a build cannot check the flag and then miss the notification before
    // it sleeps. It also keeps CreateDeployment from starting further threads.
    stopping_ = true;
    builds.swap(builds_);
  }
  changed_.notify_all();
  // The jthreads ask their builds to stop and join them here, outside the
  // lock the builds need.
}

// The pointer refers into a map node, which other insertions do not move, but it should be used
// only while mu_ is held. Null means an unknown id.
Service::Deployment* Service::findLocked(std::string_view id) {
  auto it = deployments_.find(id);
  return it == deployments_.end() ? nullptr : &it->second;
}

Outcome<ProjectInfo> Service::CreateProject(std::string_view name) {
  std::lock_guard lock(mu_);
  auto base = slugify(name);
  auto slug = base;
  // Numbering starts at 2: with "shop" taken the next project gets "shop-2", then "shop-3". The
  // lock is held from this test to the insertion, so two projects cannot claim one slug.
  for (int n = 2; bySlug_.contains(slug); ++n) {
    slug = fmt::format("{}-{}", base, n);
  }
  Project project;
  project.info = {"prj_" + randomHex(8), slug, std::string(name)};
  bySlug_[slug] = project.info.id;
  auto info = project.info;
  projects_.emplace(info.id, std::move(project));
  saveLocked();
  return info;
}

Outcome<std::vector<DeploymentInfo>>
Service::ListDeployments(std::string_view projectId) {
  std::lock_guard lock(mu_);
  auto it = projects_.find(projectId);
  if (it == projects_.end()) {
    return std::unexpected(
        Failure{404, fmt::format("no project {}", projectId), {}});
  }
  std::vector<DeploymentInfo> list;
  const auto& ids = it->second.deployments;
  // Ids are stored oldest first, so walking backwards gives newest first. at() relies on
  // CreateDeployment adding the id to the project and to deployments_ under one lock.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    list.push_back(deployments_.at(*id).info);
  }
  return list;
}

std::string Service::newShortIdLocked() {
  // Seven lowercase characters of a fresh id, drawn again on the rare clash
  // so that a short id names one deployment across every project.
  for (;;) {
    auto id = newUlid(unixMs());
    std::string shortId = id.substr(id.size() - 7);
    std::transform(shortId.begin(), shortId.end(), shortId.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (!byShortId_.contains(shortId)) {
      return shortId;
    }
  }
}

// Nothing is stored until the whole manifest has passed, so a refused request leaves no trace and
// can be sent again once the contents are uploaded.
Outcome<DeploymentInfo> Service::CreateDeployment(std::string_view projectId,
                                                  DeployRequest request,
                                                  bool failBuild) {
  std::lock_guard lock(mu_);
  auto project = projects_.find(projectId);
  if (project == projects_.end()) {
    return std::unexpected(
        Failure{404, fmt::format("no project {}", projectId), {}});
  }
  std::vector<std::string> missing;
  for (const auto& [path, entry] : request.manifest) {
    auto size = blobs_.Size(entry.hash);
    if (!size) {
      // Two paths may share the same contents; the hash is then reported once.
      if (std::find(missing.begin(), missing.end(), entry.hash) ==
          missing.end()) {
        missing.push_back(entry.hash);
      }
    } else if (*size != entry.size) {
      // Returns at once, so a size mismatch gives 400 even when missing hashes were already
      // collected for a 422.
      return std::unexpected(Failure{
          400,
          fmt::format("{}: size {} does not match the stored contents ({} "
                      "bytes)",
                      path, entry.size, *size),
          {}});
    }
  }
  if (!missing.empty()) {
    return std::unexpected(
        Failure{422,
                fmt::format("storage lacks {} contents of the manifest",
                            missing.size()),
                missing});
  }

  Deployment d;
  auto now = unixMs();
  d.info.id = newUlid(now);
  d.info.shortId = newShortIdLocked();
  d.info.projectId = std::string(projectId);
  d.info.target = request.target;
  d.info.url = config_.baseUrl + "/d/" + d.info.shortId + "/";
  d.info.createdMs = now;
  d.source = request.source;
  d.manifest = std::move(request.manifest);
  // Copied before d is moved into the map, since the id is still needed as a key and by the build
  // thread.
  auto id = d.info.id;
  byShortId_[d.info.shortId] = id;
  project->second.deployments.push_back(id);
  Deployment& stored = deployments_.emplace(id, std::move(d)).first->second;
  if (stored.source) {
    stored.info.status = "queued";
    statusLocked(stored, "queued");
    // After Stop a source deployment is still recorded but stays queued, because no thread is
    // started for it.
    if (!stopping_) {
      // The thread takes the id by value and looks the deployment up again at each step, so it
      // holds no reference while the lock is released.
      builds_.emplace_back([this, id, failBuild](std::stop_token stop) {
        runBuild(std::move(stop), id, failBuild);
      });
    }
  } else {
    logLocked(
        stored, "stdout",
        fmt::format("Deployed {} prebuilt files", stored.manifest.size()));
    // A prebuilt deployment never passes through queued or building; its log is one line followed
    // by the final status and end events.
    finishLocked(stored, "ready");
  }
  saveLocked();
  changed_.notify_all();
  return stored.info;
}

Outcome<DeploymentInfo> Service::Promote(std::string_view deploymentId) {
  std::lock_guard lock(mu_);
  Deployment* d = findLocked(deploymentId);
  if (d == nullptr) {
    return std::unexpected(
        Failure{404, fmt::format("no deployment {}", deploymentId), {}});
  }
  // Only a ready deployment may become production, so one that is queued, building or failed gives
  // 409 and the project keeps its current one.
  if (d->info.status != "ready") {
    return std::unexpected(Failure{409,
                                   fmt::format("deployment {} is {}, not ready",
                                               d->info.shortId, d->info.status),
                                   {}});
  }
  d->info.target = "production";
  projects_.at(d->info.projectId).production = d->info.id;
  saveLocked();
  return d->info;
}

void Service::logLocked(Deployment& d, std::string_view stream,
                        std::string_view text) {
  nlohmann::ordered_json data{{"t", unixMs()}, {"s", stream}, {"m", text}};
  // Only log events use up an id, so the numbers run 1, 2, 3 without gaps even with status events
  // in between.
  d.events.push_back({"log", d.nextLogId++, data.dump()});
}

void Service::statusLocked(Deployment& d, std::string_view status) {
  d.info.status = std::string(status);
  d.events.push_back({"status", 0, statusData(status)});
}

// The end event must come last, because the build log stream closes its connection on reaching it.
// A failed deployment leaves readyMs and the project's production untouched.
void Service::finishLocked(Deployment& d, std::string_view status) {
  statusLocked(d, status);
  d.events.push_back({"end", 0, statusData(status)});
  if (status == "ready") {
    d.readyMs = unixMs();
    if (d.info.target == "production") {
      projects_.at(d.info.projectId).production = d.info.id;
    }
  }
}

void Service::runBuild(std::stop_token stop, std::string id, bool fail) {
  auto start = std::chrono::steady_clock::now();
  for (int step = 1; step <= kBuildSteps; ++step) {
    // Each step is timed from the start rather than from the previous step, so delays do not add
    // up. With the default 600 ms the steps fall due at 120, 240, 360, 480 and 600 ms.
    auto due = start + config_.buildTime * step / kBuildSteps;
    std::unique_lock lock(mu_);
    // Waiting releases mu_, so requests and other builds go on meanwhile. Notifications meant for
    // others do not end the wait early, as the predicate looks only at stopping_; a stop request
    // does.
    changed_.wait_until(lock, stop, due, [this] { return stopping_; });
    if (stop.stop_requested() || stopping_) {
      return;
    }
    Deployment* d = findLocked(id);
    if (d == nullptr) {
      return;
    }
    bool more = buildStepLocked(*d, step, fail);
    saveLocked();
    changed_.notify_all();
    if (!more) {
      return;
    }
  }
}

// Returns whether more steps follow. A build set to fail runs like any other until step 4, where
// it logs the error to stderr, and step 5 then gives the final status.
bool Service::buildStepLocked(Deployment& d, int step, bool fail) {
  switch (step) {
  case 1:
    statusLocked(d, "building");
    logLocked(d, "stdout",
              fmt::format("Cloning {} source files", d.manifest.size()));
    return true;
  case 2:
    logLocked(d, "stdout", "Installing dependencies");
    return true;
  case 3:
    logLocked(d, "stdout", "Running the build command");
    return true;
  case 4:
    if (fail) {
      logLocked(d, "stderr", "Error: the build command exited with status 1");
    } else {
      logLocked(d, "stdout",
                fmt::format("Build finished: {} files", d.manifest.size()));
    }
    return true;
  default:
    finishLocked(d, fail ? "failed" : "ready");
    return false;
  }
}

} // namespace kmr::emulator
