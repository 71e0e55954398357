#pragma once

#include "client/api.h"
#include "client/projects.h"
#include "client/upload.h"
#include "manifest/manifest.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace kmr::client {

// What a deploy created.
struct DeployResult {
  // The deployment from the reply to the last deployment request.
  client::Deployment Deployment;
  // The number of manifest entries (files).
  std::int64_t Files = 0;
  // Contents uploaded: the first upload's count plus, after a 422, the
  // re-upload's.
  std::int64_t Uploaded = 0;
};

// Receives one progress line (without a line feed), on the caller's thread.
using Progress = std::function<void(std::string_view line)>;

// Told how a deploy goes, beside its progress lines: each file as the walk
// finds and hashes it (from several threads at once), then each upload run.
// Calls must be quick and thread-safe.
class DeployObserver : public manifest::HashObserver, public UploadObserver {
public:
  // An upload run of `files` contents, `bytes` in all, begins.
  virtual void uploadStarting(std::int64_t files, std::int64_t bytes) = 0;
};

// Deploys the directory `dir` to project `projectID` as prebuilt output that
// the service serves as uploaded (the manifest under "files"). `target` goes
// into the request unchanged; `progress` and `observer` may be empty. Fails
// as `deployManifest`.
platform::Result<DeployResult>
Deploy(const Client& c, const platform::Context& ctx,
       std::string_view projectID, std::string_view dir,
       std::string_view target, const Progress& progress,
       DeployObserver* observer = nullptr);

// The same, as source that the service builds (the manifest under "source").
platform::Result<DeployResult>
DeployRemote(const Client& c, const platform::Context& ctx,
             std::string_view projectID, std::string_view dir,
             std::string_view target, const Progress& progress,
             DeployObserver* observer = nullptr);

// Walks `dir`, asks which contents the service lacks, uploads those, and
// creates the deployment with the manifest under the member `kind`; when the
// service answers 422 naming contents storage still lacks, uploads those and
// creates it once more. Fails with "reading <dir>: <walk error>" (the walk's
// error kept as the cause) when `dir` cannot be walked, "no files to deploy
// in <dir>" when nothing takes part, or the unchanged error of a request or
// of `upload`.
platform::Result<DeployResult>
deployManifest(const Client& c, const platform::Context& ctx,
               std::string_view projectID, std::string_view dir,
               std::string_view target, std::string_view kind,
               const Progress& progress, DeployObserver* observer = nullptr);

} // namespace kmr::client
