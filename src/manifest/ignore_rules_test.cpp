#include "manifest/ignore_rules.h"
#include "platform/fs/walk.h"
#include "testing/pipe_release.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::manifest {
namespace {

std::vector<IgnoreRule> parse(std::string_view text) {
  std::vector<IgnoreRule> rules;
  appendRules(rules, text);
  return rules;
}

std::string describe(const std::vector<IgnoreRule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    out += "[" + r.pattern + (r.anchored ? " anchored" : "") +
           (r.dirOnly ? " dirOnly" : "") + "]";
  }
  return out;
}

TEST(IgnoreRules, LineSyntax) {
  const std::pair<std::string, std::string> cases[] = {
      {"build/", "[build dirOnly]"},
      {"/build", "[build anchored]"},
      {"/build/", "[build anchored dirOnly]"},
      {"docs/api", "[docs/api anchored]"},
      {"docs/api/", "[docs/api anchored dirOnly]"},
      {"src/*.map", "[src/*.map anchored]"},
      {"**/cache", "[**/cache anchored]"},
      {"*.log", "[*.log]"},
      {" \t*.tmp \t", "[*.tmp]"},
      {"\xc2\xa0wide\xe3\x80\x80", "[wide]"}, // Unicode white space trimmed
      {"a#b", "[a#b]"},
      {"\\#lit", "[\\#lit]"},
      {"\\!lit", "[\\!lit]"},
      // A NUL byte ends the line, as git reads it.
      {std::string("*.sql\0junk", 10), "[*.sql]"},
      {std::string("private/ \0/x", 12), "[private dirOnly]"},
      {std::string("\0*.sql", 6), ""},
      // Only one "/" comes off each end.
      {"//a", "[/a anchored]"},
      {"a//", "[a/ anchored dirOnly]"},
      {"///", "[/ anchored dirOnly]"},
      // Lines that add nothing.
      {"", ""},
      {"   ", ""},
      {"#comment", ""},
      {"   # indented comment", ""},
      {"#", ""},
      {"!negated", ""},
      {" !negated", ""},
      {"/", ""},
      {"//", ""},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(describe(parse(line)), want) << "line: " << line;
  }
}

TEST(IgnoreRules, LinesSplitAtLineFeedOnly) {
  // CRLF gives the same rules as LF; the text after the last "\n" is a line;
  // a carriage return alone ends nothing.
  EXPECT_EQ(describe(parse("a\r\nb/\r\n/c\r\n")), "[a][b dirOnly][c anchored]");
  EXPECT_EQ(describe(parse("a\nb/\n/c\n")), "[a][b dirOnly][c anchored]");
  EXPECT_EQ(describe(parse("a\nlast")), "[a][last]");
  EXPECT_EQ(describe(parse("a\rb")), "[a\rb]");
}

struct MatchCase {
  std::string pattern;
  std::string target;
  bool want;
};

TEST(IgnoreRules, PatternLanguage) {
  const MatchCase cases[] = {
      // Whole-target, exact, case-sensitive.
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"ABC", "abc", false},
      {"", "", true},
      {"", "a", false},
      // Asterisks: any run without "/".
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"a*", "a", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "a/b", false},
      {"a**b", "axyb", true},
      {"a**b", "a/b", false},
      {"*c", "abc", true},
      {"*x", "xxx", true},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbcd", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"*\xc3\xa9", "caf\xc3\xa9", true},
      // Question mark: one character, not "/", whole UTF-8 characters.
      {"?", "a", true},
      {"?", "/", false},
      {"?", "", false},
      {"?", "\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      {"?", "\xff", true}, // an invalid byte is one character
      {"a?c", "abc", true},
      // Bracket expressions.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]", "b", true},
      {"[a-c]", "B", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[^a]", "\xc3\xa9", true},
      {"[!a]", "!", true},  // "!" is an ordinary item
      {"[!a]", "b", false}, // ... not a negation
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "m", false},
      {"[/]", "/", true},
      {"a[/]b", "a/b", true},
      {"*[/]*c", "a/bc", true}, // a "*" goes on after a "/" a set matched
      {"[\xc3\xa9]", "\xc3\xa9", true},
      {"[\xc3\xa0-\xc3\xbc]", "\xc3\xa9", true},
      {"[z-a]", "m", false},
      {"[^z-a]", "m", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"[?]", "?", true},
      {"[[]", "[", true},
      {"[a-]]", "a]", false}, // malformed: a range without its upper end
      {"[\xef\xbf\xbd]", "\xff", true}, // an invalid byte reads as U+FFFD
      {"x[ab][cd]", "xbc", true},
      {"x[ab][cd]", "xbb", false},
      // Escapes outside brackets.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\?", "?", true},
      {"\\?", "x", false},
      {"\\[a]", "[a]", true},
      {"\\#x", "#x", true},
      {"\\!x", "!x", true},
      {"\\a", "a", true},
      {"a\\\\b", "a\\b", true},
      // Malformed patterns match nothing.
      {"[", "[", false},
      {"[a", "a", false},
      {"[a-c", "b", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[]a]", "]", false},
      {"[-a]", "-", false},
      {"[a-]", "a", false},
      {"[a-]", "-", false},
      {"[^]", "^", false},
      {"[^]a]", "b", false},
      {"[a-\\", "a", false},
      {"abc\\", "abc\\", false},
      {"abc\\", "abc", false},
      {"[\xff]", "\xff", false},
      {"[a\xc3]", "a", false},
      {"*[", "x[", false},
      {"a[", "a[", false},
      {"[x]*[", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::matchPattern(c.pattern, c.target), c.want)
        << "pattern " << c.pattern << " target " << c.target;
  }
}

struct SetCase {
  std::string rules;
  std::string relative;
  bool isDir;
  bool want;
};

TEST(IgnoreRules, MatchOfRelativePaths) {
  const SetCase cases[] = {
      {"build/", "build", true, true},
      {"build/", "a/b/build", true, true},
      {"build/", "build", false, false},
      {"/build", "build", true, true},
      {"/build", "build", false, true},
      {"/build", "a/build", true, false},
      {"docs/api", "docs/api", true, true},
      {"docs/api", "docs/api", false, true},
      {"docs/api", "lib/docs/api", true, false},
      {"src/*.map", "src/app.map", false, true},
      {"src/*.map", "src/sub/app.map", false, false},
      {"src/*.map", "lib/src/app.map", false, false},
      {"*/cache", "x/cache", true, true},
      {"*/cache", "cache", true, false},
      {"*/cache", "x/y/cache", true, false},
      {"*.log", "a.log", false, true},
      {"*.log", "x/y/a.log", false, true},
      {"*.log", "x/logs.log", true, true},
      {"*.log", "a.log.txt", false, false},
      {"*", "anything", false, true},
      {"*", "a/b", true, true},
      {"*.txt\n!keep.txt", "keep.txt", false, true},
      {"#x", "#x", false, false},
      {"\\#x", "#x", false, true},
      {"\\!x", "!x", false, true},
      {"build//", "build", true, false}, // "build/" never matches a name
      {"./x", "x", false, false},
      {"a[", "a[", false, false},
      {"a[\nb", "b", false, true}, // a malformed rule does not spoil others
      {"", "a", false, false},
  };
  for (const auto& c : cases) {
    const IgnoreSet set(parse(c.rules));
    EXPECT_EQ(set.match(c.relative, c.isDir), c.want)
        << "rules " << c.rules << " path " << c.relative
        << (c.isDir ? " (dir)" : " (file)");
  }
}

// "**" as git means it in the root's ignore files: "**/x" in every
// directory, the root's included; "x/**" everything inside x; "a/**/b" with
// any number of directories between, none included. Anywhere else it is a
// "*", and a "**" form only ever leaves out more than that "*" did.
TEST(IgnoreRules, DoubleAsteriskAsGitMeansIt) {
  const SetCase cases[] = {
      // The Flutter template's line, and its kin.
      {"**/android/key.properties", "android/key.properties", false, true},
      {"**/android/key.properties", "app/android/key.properties", false, true},
      {"**/android/key.properties", "a/b/c/android/key.properties", false,
       true},
      {"**/android/key.properties", "android/x/key.properties", false, false},
      {"**/android/key.properties", "android/key.properties.bak", false, false},
      {"**/android/key.properties", "myandroid/key.properties", false, false},
      {"**/android/key.properties", "key.properties", false, false},
      {"/**/cache", "cache", true, true},
      {"**/cache", "x/y/cache", true, true},
      {"**/cache/", "x/cache", false, false},
      {"**/cache/", "x/cache", true, true},
      {"**/*.jks", "android/app/upload.jks", false, true},
      {"**/*.jks", "upload.jks", false, true},
      {"**/.env*", "a/.env.local", false, true},
      // Everything inside, not the directory itself.
      {"node/**", "node/a", false, true},
      {"node/**", "node/a/b/c", false, true},
      {"node/**", "node/a", true, true},
      {"node/**", "node", true, false},
      {"node/**", "nodes/a", false, false},
      {"node/**", "x/node/a", false, false},
      {"/node/**/", "node/a/b", true, true},
      {"/node/**/", "node/a/b", false, false},
      // Any number of directories between, none included.
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/b", false, true},
      {"a/**/b", "a/x/y/z/b", true, true},
      {"a/**/b", "a/xb", false, false},
      {"a/**/b", "a/x/b/c", false, false},
      {"a/**/b", "x/a/b", false, false},
      {"a/**/b", "b", false, false},
      {"a/**/x/**/b", "a/x/b", false, true},
      {"a/**/x/**/b", "a/1/x/2/3/b", false, true},
      {"a/**/x/**/b", "a/1/2/3/b", false, false},
      {"a/**/**/b", "a/b", false, true},
      {"a/**/**", "a/b/c", false, true},
      {"**/**/b", "x/y/b", false, true},
      {"a/**/*.map", "a/x/y/m.map", false, true},
      {"a/**/*.map", "a/m.map", false, true},
      {"a/**/*.map", "a/x/m.map/y", false, false},
      // Elsewhere a run of asterisks is one "*", as it always was.
      {"a**b", "axyb", false, true},
      {"a**b", "a/b", false, false},
      {"**a/x", "za/x", false, true},
      {"**a/x", "z/a/x", false, false},
      {"a/**b", "a/xb", false, true},
      {"a/**b", "a/x/b", false, false},
      {"x**/y", "xz/y", false, true},
      {"x**/y", "x/z/y", false, false},
      {"a/b**", "a/bc", false, true},
      {"a/b**", "a/b/c", false, false},
      {"**", "a", false, true},
      {"**", "a/b", false, true}, // its own name, as with "*"
      {"**/", "a", false, false},
      {"**/", "a", true, true},
      {"*/cache", "x/y/cache", true, false},
      {"\\*\\*/x", "**/x", false, true},
      {"\\*\\*/x", "a/x", false, false},
      {"*\\*/x", "a*/x", false, true},
      {"*\\*/x", "a/b/x", false, false},
      // Negation lines still bring nothing back.
      {"**/secret\n!**/secret", "a/secret", false, true},
      {"a/**\n!a/keep", "a/keep", false, true},
  };
  for (const auto& c : cases) {
    const IgnoreSet set(parse(c.rules));
    EXPECT_EQ(set.match(c.relative, c.isDir), c.want)
        << "rules " << c.rules << " path " << c.relative
        << (c.isDir ? " (dir)" : " (file)");
  }
}

TEST(IgnoreRules, UnanchoredTargetIsTheLastElement) {
  const std::pair<std::string, std::string> cases[] = {
      {".", ""},     // an empty path is "."
      {"b", "a/b/"}, // trailing "/" ignored
      {"/", "///"},  // nothing but "/"
      {"x", "x"},
  };
  for (const auto& [pattern, relative] : cases) {
    const IgnoreSet set({IgnoreRule{pattern, false, false}});
    EXPECT_TRUE(set.match(relative, false)) << pattern << " vs " << relative;
  }
}

TEST(IgnoreRules, LoadBothFilesInOrder) {
  testing::TempDir dir;
  EXPECT_TRUE(loadIgnore(dir.path().string()).value().rules().empty());
  EXPECT_FALSE(loadIgnore(dir.path().string()).value().match("a", false));

  dir.write(".gitignore", "from-git\r\n");
  dir.write(".kmrignore", "# ours\r\nfrom-kmr/\r\n");
  dir.write("sub/.kmrignore", "never-read\n");
  const auto set = loadIgnore(dir.path().string()).value();
  EXPECT_EQ(describe(set.rules()), "[from-kmr dirOnly][from-git]");
  EXPECT_TRUE(set.match("x/from-git", false));
  EXPECT_TRUE(set.match("from-kmr", true));
  EXPECT_FALSE(set.match("never-read", false));
}

TEST(IgnoreRules, UnreadableFileIsSkipped) {
  testing::TempDir dir;
  // A directory of that name cannot be read as a file.
  std::filesystem::create_directory(dir.path() / ".kmrignore");
  dir.write(".gitignore", "*.log\n");
  EXPECT_EQ(describe(loadIgnore(dir.path().string()).value().rules()),
            "[*.log]");
}

// An ignore file too large to read fails the load: dropping its rules would
// deploy what they leave out. One at the limit is read.
TEST(IgnoreRules, FileTooLargeToReadFailsTheLoad) {
  constexpr std::size_t kLimit = 1024 * 1024;
  for (const char* name : {".kmrignore", ".gitignore"}) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    // "*.sql" then blank lines up to the size.
    auto write = [&](std::size_t size) {
      std::string contents = "*.sql\n";
      contents.resize(size, '\n');
      dir.write(name, contents);
    };
    write(kLimit);
    auto loaded = loadIgnore(dir.path().string());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(describe(loaded->rules()), "[*.sql]");
    write(kLimit + 1);
    loaded = loadIgnore(dir.path().string());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "ignore file " + (dir.path() / name).string() +
                  " is larger than 1 MiB: its rules cannot be read");
  }
}

// Simple rules are looked up rather than matched: the answer is the
// matcher's all the same, alone and among many other rules.
TEST(IgnoreRules, LookedUpRulesAnswerAsTheMatcher) {
  const char* const patterns[] = {"*",    "*.log", "build",   "\\*x",
                                  "*\\*", "a*",    "*a*",     "/",
                                  "a/b",  "*/x",   "*.tar.gz"};
  const char* const paths[] = {"",         ".",     "/",       "///", "a.log",
                               "x/a.log",  "build", "x/build", "*x",  "a*",
                               "a",        "a/b",   "x",       "y/x", "log",
                               "a.tar.gz", "x/.gz", "b.log/"};
  std::vector<IgnoreRule> many;
  for (int i = 0; i < 1000; ++i) {
    many.push_back(IgnoreRule{"*.never" + std::to_string(i), false, false});
    many.push_back(
        IgnoreRule{"never" + std::to_string(i), i % 2 == 0, i % 3 == 0});
  }
  for (const char* pattern : patterns) {
    for (bool anchored : {false, true}) {
      for (bool dirOnly : {false, true}) {
        const IgnoreRule r{pattern, anchored, dirOnly};
        std::vector<IgnoreRule> crowd = many;
        crowd.push_back(r);
        const IgnoreSet alone({r});
        const IgnoreSet among(std::move(crowd));
        for (const char* path : paths) {
          for (bool isDir : {false, true}) {
            std::string_view relative = path;
            std::string_view name = relative;
            while (!name.empty() && name.back() == '/') {
              name.remove_suffix(1);
            }
            name = relative.empty() ? "."
                   : name.empty()   ? "/"
                                    : name.substr(name.rfind('/') + 1);
            const bool want =
                (!dirOnly || isDir) &&
                detail::matchPattern(pattern, anchored ? relative : name);
            SCOPED_TRACE(std::string(pattern) + (anchored ? " anchored" : "") +
                         (dirOnly ? " dirOnly" : "") + " vs " + path +
                         (isDir ? " (dir)" : ""));
            EXPECT_EQ(alone.match(relative, isDir), want);
            EXPECT_EQ(among.match(relative, isDir), want);
          }
        }
      }
    }
  }
}

// Ignore files that are no regular files (or are absurdly large) add no
// rules and never block or fill memory; the other file still counts.
TEST(IgnoreRules, SpecialIgnoreFilesAddNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"named pipe",
       [](const std::filesystem::path& p) {
         ASSERT_TRUE(platform::fs::makeNamedPipe(p.string()));
       }},
      {"link to /dev/zero",
       [](const std::filesystem::path& p) {
         std::filesystem::create_symlink("/dev/zero", p);
       }},
  };
  for (const Case& c : cases) {
    for (const char* special : {".kmrignore", ".gitignore"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + special);
      testing::TempDir dir;
      const auto path = dir.path() / special;
      c.make(path);
      dir.write(std::string(special) == ".kmrignore" ? ".gitignore"
                                                     : ".kmrignore",
                "*.log\n");
      testing::PipeRelease release(path.string());
      EXPECT_EQ(describe(loadIgnore(dir.path().string()).value().rules()),
                "[*.log]");
    }
  }
}

} // namespace
} // namespace kmr::manifest
