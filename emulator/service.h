#pragma once

#include "emulator/blob_store.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The service's own state: projects, deployments, their builds and logs, and
// the stored contents they are made of. One mutex guards it all; log streams
// wait on one condition variable that every change signals.
namespace kmr::emulator {

// Why a request cannot be served: the status and "error" of the reply, and
// the hashes storage lacks for a 422.
struct Failure {
  int status = 400;
  std::string message;
  std::vector<std::string> missing;
};

template <typename T> using Outcome = std::expected<T, Failure>;

struct FileEntry {
  std::string hash;
  std::int64_t size = 0;
  std::string type;
};

// Manifest path ("/dir/name") -> entry.
using Manifest = std::map<std::string, FileEntry>;

struct DeployRequest {
  bool source = false; // built by the service; otherwise served as sent
  std::string target;  // "production" or "preview"
  Manifest manifest;
};

struct ProjectInfo {
  std::string id;
  std::string slug;
  std::string name;
};

struct DeploymentInfo {
  std::string id;
  std::string shortId;
  std::string projectId;
  std::string target;
  std::string status;
  std::string url;
  std::int64_t createdMs = 0;
};

// One event of a log stream: "log" events carry an id (1, 2, 3...), the
// others have id 0.
struct LogEvent {
  std::string name;
  std::int64_t id = 0;
  std::string data;
};

// A stored file ready to be sent.
struct Page {
  std::shared_ptr<const std::string> body;
  std::string type;
};

class Service {
public:
  struct Config {
    std::string baseUrl;
    std::chrono::milliseconds buildTime{600};
    std::chrono::milliseconds runtimeInterval{500};
    std::filesystem::path dataDir; // empty: everything in memory
  };

  explicit Service(Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the data directory when there is one. Builds that a restart cut
  // short are marked failed. Fails with a readable reason.
  std::expected<void, std::string> Load();
  // Ends the builds in progress and wakes every waiting stream for good.
  void Stop();

  BlobStore& Blobs() { return blobs_; }

  Outcome<ProjectInfo> CreateProject(std::string_view name);
  // Newest first; 404 for an unknown project.
  Outcome<std::vector<DeploymentInfo>>
  ListDeployments(std::string_view projectId);
  // 404 for an unknown project, 422 when storage lacks contents of the
  // manifest, 400 when a size disagrees with the stored contents. A source
  // deployment is queued and built in the background; it fails when
  // `failBuild` is set.
  Outcome<DeploymentInfo> CreateDeployment(std::string_view projectId,
                                           DeployRequest request,
                                           bool failBuild);
  // Points production at a ready deployment; 404 unknown, 409 not ready.
  Outcome<DeploymentInfo> Promote(std::string_view deploymentId);

  // The position in the build log of `deploymentId` just after the log line
  // `after` (0: the start); 404 for an unknown deployment.
  Outcome<std::size_t> BuildLogStart(std::string_view deploymentId,
                                     std::int64_t after);
  // The build log events from `cursor` on, waiting up to `maxWait` for one;
  // moves `cursor` past them. Empty after a timeout or Stop.
  std::vector<LogEvent> NextBuildEvents(std::string_view deploymentId,
                                        std::size_t& cursor,
                                        std::chrono::milliseconds maxWait);

  // The id of the first runtime line to send: after `after` when given,
  // else the last `tail` lines, else only lines still to come.
  Outcome<std::int64_t> RuntimeStart(std::string_view deploymentId,
                                     std::int64_t tail,
                                     std::optional<std::int64_t> after);
  // The runtime lines from `next` on that the application has printed,
  // waiting up to `maxWait` for one; moves `next` past them.
  std::vector<LogEvent> NextRuntimeLines(std::string_view deploymentId,
                                         std::int64_t& next,
                                         std::chrono::milliseconds maxWait);

  // A file of a ready deployment (by short id) or of a project's production
  // deployment (by slug); a path ending in "/" means its index.html.
  Outcome<Page> ServeDeployment(std::string_view shortId,
                                std::string_view path);
  Outcome<Page> ServeProject(std::string_view slug, std::string_view path);

private:
  struct Deployment {
    DeploymentInfo info;
    bool source = false;
    Manifest manifest;
    std::int64_t readyMs = 0; // when the application started; 0: never
    std::vector<LogEvent> events;
    std::int64_t nextLogId = 1;
  };
  struct Project {
    ProjectInfo info;
    std::string production;               // deployment id, empty when none
    std::vector<std::string> deployments; // oldest first
  };

  Deployment* findLocked(std::string_view id);
  std::string newShortIdLocked();
  void logLocked(Deployment& d, std::string_view stream, std::string_view text);
  void statusLocked(Deployment& d, std::string_view status);
  void finishLocked(Deployment& d, std::string_view status);
  void runBuild(std::stop_token stop, std::string id, bool fail);
  bool buildStepLocked(Deployment& d, int step, bool fail);
  std::int64_t runtimeLinesLocked(const Deployment& d) const;
  LogEvent runtimeLine(const Deployment& d, std::int64_t n) const;
  Outcome<Page> serveLocked(Deployment* d, std::string_view what,
                            std::string_view path);
  void saveLocked() const;
  std::expected<void, std::string> loadLocked(const std::string& text);

  Config config_;
  BlobStore blobs_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool stopping_ = false;
  std::map<std::string, Project, std::less<>> projects_;
  std::map<std::string, Deployment, std::less<>> deployments_;
  std::map<std::string, std::string, std::less<>> byShortId_; // -> id
  std::map<std::string, std::string, std::less<>> bySlug_;    // -> project id
  std::vector<std::jthread> builds_;
};

} // namespace kmr::emulator
