/*
 * Checks the version texts in two ways. Made-up identities pin the exact wording of the report and
 * the user agent, while the values compiled into this binary are tested mainly for shape, since
 * they differ from build to build. The last test also ties the functions without arguments to the
 * ones that take an identity.
 */
#include "client/version.h"
#include "platform/system/target.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace kmr::client {
namespace {

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

TEST(Version, ReportShapes) {
  struct Case {
    BuildIdentity identity;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"1.2.0", "", "", "windows", "amd64"}, "kmr 1.2.0 windows/amd64"},
      // The build time shows only beside a known commit.
      {{"1.2.0", "", "2024-05-01T10:00:00+02:00", "linux", "amd64"},
       "kmr 1.2.0 linux/amd64"},
      {{"1.2.0", kCommit, "", "linux", "arm64"},
       "kmr 1.2.0 (01234567) linux/arm64"},
      {{"2.0.0-rc1", kCommit, "2024-05-01T10:00:00-07:30", "linux", "amd64"},
       "kmr 2.0.0-rc1 (01234567, built 2024-05-01T10:00:00-07:30) "
       "linux/amd64"},
      // A commit of 8 characters or fewer is shown whole.
      {{"1.2.0", "abc", "", "linux", "amd64"}, "kmr 1.2.0 (abc) linux/amd64"},
      {{"1.2.0", "abcdefgh", "", "linux", "amd64"},
       "kmr 1.2.0 (abcdefgh) linux/amd64"},
  };
  // Each expected text is written out in full, so a change of spacing, brackets or order shows up
  // here.
  for (const auto& c : cases) {
    EXPECT_EQ(versionReport(c.identity), c.want);
  }
}

TEST(Version, UserAgentLeavesOutCommitAndDate) {
  EXPECT_EQ(userAgentFor({"1.2.0", kCommit, "2024-05-01T10:00:00+00:00",
                          "windows", "amd64"}),
            "kmr/1.2.0 (windows/amd64)");
  EXPECT_EQ(userAgentFor({"3.1.4", "", "", "linux", "arm64"}),
            "kmr/3.1.4 (linux/arm64)");
}

TEST(Version, Short) {
  // The lengths 0, 7, 8 and 9 sit around the cut at 8; just the last input loses a character.
  EXPECT_EQ(short_(""), "");
  EXPECT_EQ(short_("1234567"), "1234567");
  EXPECT_EQ(short_("12345678"), "12345678");
  EXPECT_EQ(short_("123456789"), "12345678");
}

// The values the build passed in have the shapes the report relies on.
TEST(Version, BuiltIdentity) {
  EXPECT_FALSE(Version.empty());
  EXPECT_EQ(resolvedCommit(), std::string(Commit));
  if (!Commit.empty()) {
    // regex_match must cover the whole string, so an abbreviated id or an upper-case digit fails.
    EXPECT_TRUE(
        std::regex_match(std::string(Commit), std::regex("[0-9a-f]{40}")))
        << Commit;
  }
  if (!BuildDate.empty()) {
    // The offset has to be numeric: "+00:00" matches, a trailing "Z" or fractional seconds do not.
    EXPECT_TRUE(std::regex_match(
        std::string(BuildDate),
        std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})")))
        << BuildDate;
  }
  EXPECT_EQ(VersionString(), versionReport(buildIdentity()));
  EXPECT_EQ(UserAgent(),
            "kmr/" + std::string(Version) + " (" +
                std::string(platform::target::kOperatingSystem) + "/" +
                std::string(platform::target::kArchitecture) + ")");
#if defined(__linux__) && defined(__x86_64__)
  // The check above reads the same constants as the code it tests, so the literal names are pinned
  // here.
  EXPECT_EQ(platform::target::kOperatingSystem, "linux");
  EXPECT_EQ(platform::target::kArchitecture, "amd64");
#endif
}

} // namespace
} // namespace kmr::client
