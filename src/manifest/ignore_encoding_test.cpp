// Ignore files as editors save them: a byte-order mark in front (Windows
// editors write one) is no part of the first rule, on every system. Kept
// apart from ignore_rules_test.cpp so that it also runs on Windows.
#include "manifest/ignore_rules.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::manifest {
namespace {

std::string rulesOf(std::string_view contents) {
  std::vector<IgnoreRule> rules;
  appendRules(rules, contents);
  std::string out;
  for (const auto& r : rules) {
    out += "[" + r.pattern + (r.anchored ? " anchored" : "") +
           (r.dirOnly ? " dirOnly" : "") + "]";
  }
  return out;
}

// A byte-order mark in front of the file (editors on Windows write one) is
// no part of the first rule, whichever file it is in; one anywhere else
// stays a character of its line.
TEST(IgnoreRules, LeadingByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::pair<std::string, std::string> cases[] = {
      {bom + "secret.txt\r\nbuild/\r\n", "[secret.txt][build dirOnly]"},
      {bom + "/dist\n", "[dist anchored]"},
      {bom + "# comment\nx\n", "[x]"},
      {bom + "!negated\n", ""},
      {bom, ""},
      {bom + bom + "x", "[" + bom + "x]"},
      {"x\n" + bom + "y", "[x][" + bom + "y]"},
      {" " + bom + "x", "[" + bom + "x]"},
  };
  for (const auto& [contents, want] : cases) {
    EXPECT_EQ(rulesOf(contents), want) << contents;
  }
  for (const char* name : {".kmrignore", ".gitignore"}) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    dir.write(name, bom + "key.properties\r\n*.log\r\n");
    const auto set = loadIgnore(dir.path().string()).value();
    EXPECT_TRUE(set.match("android/key.properties", false));
    EXPECT_TRUE(set.match("a.log", false));
  }
}

} // namespace
} // namespace kmr::manifest
