#include "client/version.h"

#include "platform/system/target.h"

#include <fmt/format.h>

// The build writes the commit and the build time into a header that only
// this file includes, so that a new commit rebuilds nothing else; the
// version comes from CMake's definition on this file.
#include "build_identity.h"

#ifndef KMR_VERSION
#define KMR_VERSION "1.2.0"
#endif

namespace kmr::client {

const std::string_view Version = KMR_VERSION;
const std::string_view Commit = KMR_COMMIT;
const std::string_view BuildDate = KMR_BUILD_DATE;

BuildIdentity buildIdentity() {
  return {std::string(Version), resolvedCommit(), std::string(BuildDate),
          std::string(platform::target::kOperatingSystem),
          std::string(platform::target::kArchitecture)};
}

std::string resolvedCommit() { return std::string(Commit); }

std::string short_(std::string_view text) {
  return std::string(text.substr(0, 8));
}

std::string versionReport(const BuildIdentity& identity) {
  std::string out = fmt::format("kmr {}", identity.version);
  if (!identity.commit.empty()) {
    out += fmt::format(" ({}", short_(identity.commit));
    if (!identity.buildDate.empty()) {
      out += fmt::format(", built {}", identity.buildDate);
    }
    out += ")";
  }
  out += fmt::format(" {}/{}", identity.os, identity.arch);
  return out;
}

std::string VersionString() { return versionReport(buildIdentity()); }

std::string userAgentFor(const BuildIdentity& identity) {
  return fmt::format("kmr/{} ({}/{})", identity.version, identity.os,
                     identity.arch);
}

std::string UserAgent() { return userAgentFor(buildIdentity()); }

} // namespace kmr::client
