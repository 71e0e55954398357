#pragma once

#include <string>
#include <string_view>

// The build identity of kmr: its version, the commit it was built from and
// when it was built, fixed by the build, and the texts made from them.
namespace kmr::client {

// "1.2.0" unless the build sets another version.
extern const std::string_view Version;
// The full commit id of the source (40 lowercase hex digits), or empty.
extern const std::string_view Commit;
// The build time as an RFC 3339 date-time with a numeric offset, or empty.
extern const std::string_view BuildDate;

// The values the two texts are made from; buildIdentity() gives this
// executable's own.
struct BuildIdentity {
  std::string version;
  std::string commit; // as resolvedCommit() resolves it
  std::string buildDate;
  std::string os;
  std::string arch;
};
BuildIdentity buildIdentity();

// The commit id kmr was built from (Commit, as the build passed it in),
// possibly empty; this platform keeps no other record of the revision in the
// executable.
std::string resolvedCommit();

// At most the first 8 characters of `text`.
std::string short_(std::string_view text);

// The one-line version report of `identity`, without a line feed:
// "kmr 1.2.0 (0123abcd, built 2024-05-01T10:00:00+00:00) linux/amd64";
// the parentheses only when a commit is known, the build time only inside
// them.
std::string versionReport(const BuildIdentity& identity);
// This executable's version report.
std::string VersionString();

// The User-Agent value of API requests for `identity`:
// "kmr/1.2.0 (linux/amd64)".
std::string userAgentFor(const BuildIdentity& identity);
// This executable's User-Agent value.
std::string UserAgent();

} // namespace kmr::client
