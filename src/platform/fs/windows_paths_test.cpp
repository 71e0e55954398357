/*
 * Checks the path rules on literal strings, without touching a file system. The first two tests
 * run tables through isReservedName and reservedElement and print the input of a failing case. The
 * third builds long paths from repeated letters to test extendedLengthPath on both sides of
 * kLongPathFrom.
 */
#include "platform/fs/windows_paths.h"

#include <gtest/gtest.h>

namespace kmr::platform::windows_paths {
namespace {

TEST(WindowsPaths, ReservedNames) {
  const struct {
    std::string_view name;
    bool reserved;
  } cases[] = {
      {"aux", true},        {"aux.js", true},
      {"AUX.tar.gz", true}, {"Con", true},
      {"nul.txt", true},    {"prn.", true},
      {"com1", true},       {"COM9.log", true},
      {"lpt5.md", true},    {"com\u00b9.txt", true},
      {"lpt\u00b3", true},  {"conin$", true},
      {"CONOUT$.x", true},  {"aux .js", true},
      {"file.", true},      {"file ", true},
      {"dir...", true},     {".", false},
      {"..", false},        {"", false},
      {"com0", false},      {"com10", false},
      {"lpt", false},       {"auxiliary.js", false},
      {"my-aux.js", false}, {"console.log", false},
      {"nul_", false},      {".aux", false},
      {"a.b", false},       {".gitignore", false},
      {" leading", false},  {"com\u00b4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isReservedName(c.name), c.reserved) << c.name;
  }
}

// The expected element is spelled as in the path, and "" means none was found. Reserved words used
// as host and share must be passed over, while "lpt1" right after a share must be found; leading
// ".." elements must not count as names ending in a dot.
TEST(WindowsPaths, ReservedElementOfAPath) {
  const struct {
    std::string_view path;
    std::string_view element;
  } cases[] = {
      {"site\\assets\\aux.js", "aux.js"},
      {"site/con/index.html", "con"},
      {"C:\\site\\old.\\a.js", "old."},
      {"..\\..\\site\\nul", "nul"},
      {".\\site\\a.js", ""},
      {"C:\\site\\a.js", ""},
      {"C:", ""},
      {"\\\\aux\\con\\site\\a.js", ""},
      {"\\\\host\\share\\lpt1", "lpt1"},
      {"\\\\?\\C:\\site\\aux.js", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reservedElement(c.path), c.element) << c.path;
  }
}

TEST(WindowsPaths, ExtendedLengthFormOfLongFullPaths) {
  const std::wstring deep = L"C:\\" + std::wstring(300, L'a') + L"\\b.js";
  // `deep` has 3 + 300 + 5 = 308 characters, well over the limit, and keeps its drive after the
  // prefix.
  EXPECT_EQ(extendedLengthPath(deep), L"\\\\?\\" + deep);
  const std::wstring share = L"\\\\host\\share\\" + std::wstring(300, L'a');
  EXPECT_EQ(extendedLengthPath(share),
            L"\\\\?\\UNC\\host\\share\\" + std::wstring(300, L'a'));
  // Short paths stay as they are, so are prefixed and relative ones.
  const std::wstring unchanged[] = {
      L"C:\\site\\a.js",
      std::wstring(kLongPathFrom - 1, L'x'),
      L"C:\\" + std::wstring(kLongPathFrom - 4, L'a'),
      L"\\\\?\\" + deep,
      L"\\\\.\\" + std::wstring(300, L'a'),
      L"rel\\" + std::wstring(300, L'a'),
  };
  // The "C:\" path of repeated letters has 3 + 244 = 247 characters, one short of the limit. The
  // "rel\" path is long enough at 304 but has neither drive nor share, so it gets no prefix.
  for (const std::wstring& path : unchanged) {
    EXPECT_EQ(extendedLengthPath(path), path);
  }
  // The first length that needs the form gets it.
  const std::wstring edge = L"C:\\" + std::wstring(kLongPathFrom - 3, L'a');
  // 3 + 245 characters make exactly 248; together with the 247 above this fixes the comparison as
  // "shorter than", not "up to".
  EXPECT_EQ(extendedLengthPath(edge), L"\\\\?\\" + edge);
}

} // namespace
} // namespace kmr::platform::windows_paths
