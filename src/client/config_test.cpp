/*
 * Checks how credentials are saved and loaded under a temporary HOME, and how a project's link
 * file is written and read in a temporary directory. Each fixture sets the umask to 022 before
 * making its directory, so permission checks do not depend on the caller's shell. Tests usually
 * prepare the files on disk, call the client functions, then compare raw bytes, permission bits or
 * the exact error text. Reading the bytes directly matters because a round trip through the loader
 * would hide changes in layout or escaping.
 */
#include "client/config.h"
#include "platform/fs/files.h"
#include "platform/fs/walk.h"
#include "testing/pipe_release.h"
#include "testing/scoped_env.h"
#include "testing/scoped_umask.h"
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kmr::client {
namespace {

namespace fs = std::filesystem;

// The status follows symbolic links, so the bits are those of the target. The mask 07777 also
// keeps the setuid, setgid and sticky bits, so a stray one makes a comparison with 0600 fail.
unsigned bitsOf(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

std::string contentsOf(const fs::path& path) {
  return platform::os::readFile(path.string()).value();
}

// Points HOME at a fresh directory for the test and restores it afterwards.
class CredentialsFile : public ::testing::Test {
protected:
  fs::path file() const {
    return home_.path() / ".config" / "kelmora" / "auth.json";
  }

  // 022 clears only write for group and others, so a 0700 seen in a test was really asked for.
  // Under 077 a directory requested with 0755 would end as 0700 too and hide the mistake.
  testing::ScopedUmask mask_{022};
  testing::TempDir home_;

private:
  // Must stay below home_: members are initialized in declaration order and this one reads
  // home_.path(). Destruction runs in reverse, so HOME is put back before the directory object
  // goes.
  testing::ScopedEnv homeVariable_{"HOME", home_.path().string()};
};

TEST_F(CredentialsFile, PathIsUnderHome) {
  EXPECT_EQ(ConfigPath().value(), file().string());
  // A trailing slash in HOME is cleaned away.
  ::setenv("HOME", (home_.path().string() + "/").c_str(), 1);
  EXPECT_EQ(ConfigPath().value(), file().string());
}

TEST_F(CredentialsFile, SaveCreatesPrivateDirectoriesAndFile) {
  ASSERT_TRUE(SaveConfig("https://api.example.test/", "https://dash.example",
                         "kmr_secret"));
  // The exact layout counts: two spaces of indent, members in the order SaveConfig lists them, and
  // no newline after the closing brace.
  EXPECT_EQ(contentsOf(file()),
            "{\n"
            "  \"api_url\": \"https://api.example.test/\",\n"
            "  \"auth_url\": \"https://dash.example\",\n"
            "  \"key\": \"kmr_secret\"\n"
            "}");
  // Both levels are missing at the start, so the private bits must reach the intermediate
  // directory as well as the last one.
  EXPECT_EQ(bitsOf(home_.path() / ".config"), 0700u);
  EXPECT_EQ(bitsOf(home_.path() / ".config" / "kelmora"), 0700u);
  EXPECT_EQ(bitsOf(file()), 0600u);
}

TEST_F(CredentialsFile, SaveLeavesExistingDirectoriesAlone) {
  fs::create_directories(home_.path() / ".config");
  fs::permissions(home_.path() / ".config", static_cast<fs::perms>(0755));
  ASSERT_TRUE(SaveConfig("a", "b", "c"));
  // The bits given to makeDirs apply to directories it creates: the existing 0755 stays while the
  // new level below it gets 0700.
  EXPECT_EQ(bitsOf(home_.path() / ".config"), 0755u);
  EXPECT_EQ(bitsOf(home_.path() / ".config" / "kelmora"), 0700u);
}

// A credentials file that cannot be replaced (here a directory in its place)
// keeps the new key in a file beside it, which the error names.
TEST_F(CredentialsFile, SaveThatCannotReplaceKeepsTheKeyAside) {
  home_.write(".config/kelmora/auth.json/inside", "x");
  auto saved = SaveConfig("https://api.example.test", "https://dash.example",
                          "kmr_new_key");
  // Saving the key aside still counts as a failure, because LoadConfig reads only auth.json and
  // would not find the new key until the user renames the file.
  ASSERT_FALSE(saved);
  const fs::path aside = file().string() + ".new";
  EXPECT_NE(saved.error().message().find(aside.string()), std::string::npos)
      << saved.error().message();
  EXPECT_NE(saved.error().message().find("rename it to auth.json"),
            std::string::npos);
  EXPECT_NE(contentsOf(aside).find("\"key\": \"kmr_new_key\""),
            std::string::npos);
  EXPECT_EQ(bitsOf(aside), 0600u);
}

// An older file that others could read is replaced by a private one, and its
// longer text leaves nothing behind.
TEST_F(CredentialsFile, SaveOverWiderFileMakesItPrivate) {
  home_.write(".config/kelmora/auth.json",
              "{\"api_url\":\"https://old.example/with/a/long/path\","
              "\"auth_url\":\"x\",\"key\":\"old-key-old-key\"}\n");
  // 0644 differs from the requested 0600, so the test tells FileBits::Exactly from KeepExisting,
  // which would leave the file at 0644.
  fs::permissions(file(), static_cast<fs::perms>(0644));
  ASSERT_TRUE(SaveConfig("u", "v", "w"));
  EXPECT_EQ(contentsOf(file()), "{\n  \"api_url\": \"u\",\n  \"auth_url\": "
                                "\"v\",\n  \"key\": \"w\"\n}");
  EXPECT_EQ(bitsOf(file()), 0600u);
}

TEST_F(CredentialsFile, SaveEscapesHtmlCharactersAndReadsThemBack) {
  const std::string url = "https://x.test/?a=1&b=<2>\"\\\xe2\x80\xa8";
  ASSERT_TRUE(SaveConfig(url, "", "k\t\x01"));
  EXPECT_EQ(contentsOf(file()),
            "{\n"
            "  \"api_url\": "
            "\"https://x.test/?a=1\\u0026b=\\u003c2\\u003e\\\"\\\\\\u2028\",\n"
            "  \"auth_url\": \"\",\n"
            "  \"key\": \"k\\t\\u0001\"\n"
            "}");
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->APIURL, url);
  EXPECT_EQ(loaded->AuthURL, "");
  EXPECT_EQ(loaded->Key, "k\t\x01");
}

TEST_F(CredentialsFile, LoadReadsByCommonJsonRules) {
  struct Case {
    const char* name;
    const char* text;
    Config want;
  };
  // Fields that are absent or null keep the empty text of a fresh Config, and a top-level null
  // leaves the whole record so. The garbage case passes because loadFile parses just the first
  // value of the text.
  const Case cases[] = {
      {"only a key", R"({"key":"k"})", {"", "", "k"}},
      {"names in capitals", R"({"KEY":"k","Api_Url":"a"})", {"a", "", "k"}},
      {"other members and null",
       R"({"api_url":null,"x":[1],"key":"k"})",
       {"", "", "k"}},
      {"blank and text after the object",
       "{\"key\":\"k\"}\n \n{garbage",
       {"", "", "k"}},
      {"JSON null", "null", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.write(".config/kelmora/auth.json", c.text);
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->APIURL, c.want.APIURL);
    EXPECT_EQ(loaded->AuthURL, c.want.AuthURL);
    EXPECT_EQ(loaded->Key, c.want.Key);
  }
}

TEST_F(CredentialsFile, LoadFailsOnBadText) {
  // The first four texts fail in the parser. The last three are valid JSON and fail in
  // decodeConfig instead: a number where a string belongs, then an array and a string where an
  // object belongs.
  const char* texts[] = {
      "",        "  \n",    "{\"key\":", "{\"key\" \"k\"}", "{\"key\":5}",
      "[\"k\"]", "\"text\""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    home_.write(".config/kelmora/auth.json", text);
    EXPECT_FALSE(LoadConfig());
  }
  home_.write(".config/kelmora/auth.json", "");
  EXPECT_EQ(LoadConfig().error().message(), "EOF");
}

TEST_F(CredentialsFile, MissingFileGivesTheReadError) {
  auto loaded = LoadConfig();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "open " + file().string() + ": no such file or directory");
}

TEST_F(CredentialsFile, SaveFailsWhenDirectoryCannotBeMade) {
  home_.write(".config", "a file where a directory belongs");
  auto saved = SaveConfig("a", "b", "c");
  ASSERT_FALSE(saved);
  // The message names the path component that failed, not the full path. SaveConfig returns here
  // before trying any file, so no copy is put aside either.
  EXPECT_EQ(saved.error().message(), "mkdir " +
                                         (home_.path() / ".config").string() +
                                         ": not a directory");
  EXPECT_EQ(contentsOf(home_.path() / ".config"),
            "a file where a directory belongs");
}

// A named pipe or a link to /dev/zero where a state file belongs is an
// unreadable file: the read fails at once, without waiting or filling
// memory.
TEST_F(CredentialsFile, SpecialFilesAreUnreadable) {
  const fs::path link = home_.path() / "project" / ".kelmora" / "project.json";
  fs::create_directories(file().parent_path());
  fs::create_directories(link.parent_path());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"named pipe",
       [](const fs::path& p) {
         // A failed assertion leaves only this lambda; the test itself goes on to the reads below.
         ASSERT_TRUE(platform::fs::makeNamedPipe(p.string()));
       }},
      {"link to /dev/zero",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {file(), link}) {
      // Clears what the previous round left. Removing a symbolic link removes the link itself, so
      // /dev/zero is not touched.
      fs::remove(p);
      c.make(p);
    }
    {
      // The inner block ends this release before the one for the link file is made.
      testing::PipeRelease release(file().string());
      auto loaded = LoadConfig();
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(),
                "read " + file().string() + ": not a regular file");
    }
    testing::PipeRelease release(link.string());
    auto read = ReadLink((home_.path() / "project").string());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "read " + link.string() + ": not a regular file");
  }
}

// Fixture for the link file. HOME is left alone, since the link's path depends only on the
// directory passed in.
class LinkFile : public ::testing::Test {
protected:
  fs::path file() const { return dir_.path() / ".kelmora" / "project.json"; }

  testing::ScopedUmask mask_{022};
  testing::TempDir dir_;
};

TEST_F(LinkFile, WriteCreatesDirectoryAndFile) {
  ASSERT_TRUE(WriteLink(dir_.path().string(), "prj_1", "my-site"));
  EXPECT_EQ(contentsOf(file()),
            "{\n  \"project_id\": \"prj_1\",\n  \"slug\": \"my-site\"\n}");
  EXPECT_EQ(bitsOf(dir_.path() / ".kelmora"), 0755u);
  EXPECT_EQ(bitsOf(file()), 0644u);
  auto link = ReadLink(dir_.path().string());
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->ProjectID, "prj_1");
  EXPECT_EQ(link->Slug, "my-site");
}

TEST_F(LinkFile, RewriteKeepsBitsAndDropsOtherMembers) {
  dir_.write(".kelmora/project.json",
             R"({"project_id":"old","slug":"a&b","extra":"x"})");
  fs::permissions(file(), static_cast<fs::perms>(0600));
  auto link = ReadLink(dir_.path().string());
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->Slug, "a&b");
  ASSERT_TRUE(WriteLink(dir_.path().string(), "new", link->Slug));
  EXPECT_EQ(contentsOf(file()),
            "{\n  \"project_id\": \"new\",\n  \"slug\": \"a\\u0026b\"\n}");
  // Unlike the credentials, a link file keeps the bits it had: 0600 stays, and the default 0644 is
  // not applied.
  EXPECT_EQ(bitsOf(file()), 0600u);
}

// A link file that is a symbolic link (a project can ship one) is replaced
// by the new file; what it led to, inside or outside the project, is left
// as it was.
TEST_F(LinkFile, WriteReplacesALinkNeverWritesThroughIt) {
  testing::TempDir home;
  const auto bashrc = home.write(".bashrc", "alias ll='ls -l'\n");
  fs::create_directories(home.path() / "dir");
  struct Case {
    const char* name;
    fs::path leadsTo;
  };
  for (const Case& c :
       {Case{"file", bashrc}, Case{"directory", home.path() / "dir"},
        Case{"dangling", home.path() / "absent"}}) {
    SCOPED_TRACE(c.name);
    // This deletes the symbolic link and not its target, so the targets in home survive from one
    // case to the next.
    fs::remove_all(dir_.path() / ".kelmora");
    fs::create_directories(dir_.path() / ".kelmora");
    fs::create_symlink(c.leadsTo, file());
    ASSERT_TRUE(WriteLink(dir_.path().string(), "prj_1", "my-site"));
    // Needed beside the content check: contentsOf and bitsOf follow links, so a write through the
    // link to .bashrc would satisfy them.
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(contentsOf(file()),
              "{\n  \"project_id\": \"prj_1\",\n  \"slug\": \"my-site\"\n}");
    EXPECT_EQ(bitsOf(file()), 0644u);
    EXPECT_EQ(contentsOf(bashrc), "alias ll='ls -l'\n");
    EXPECT_TRUE(fs::is_empty(home.path() / "dir"));
    EXPECT_FALSE(fs::exists(home.path() / "absent"));
  }
}

// The same for a ".kelmora" that is a link to a directory elsewhere: it
// becomes a directory of the project, and the one it led to gets nothing.
TEST_F(LinkFile, WriteReplacesALinkedDirectory) {
  testing::TempDir elsewhere;
  fs::create_directories(elsewhere.path() / "dir");
  fs::create_directory_symlink(elsewhere.path() / "dir",
                               dir_.path() / ".kelmora");
  // BeginLink removes the link before it makes directories. In the other order makeDirs would
  // accept the linked directory, and project.json would land in elsewhere.
  ASSERT_TRUE(WriteLink(dir_.path().string(), "prj_1", "my-site"));
  EXPECT_FALSE(fs::is_symlink(dir_.path() / ".kelmora"));
  EXPECT_EQ(bitsOf(dir_.path() / ".kelmora"), 0755u);
  EXPECT_EQ(ReadLink(dir_.path().string()).value().ProjectID, "prj_1");
  EXPECT_TRUE(fs::is_empty(elsewhere.path() / "dir"));
}

TEST_F(LinkFile, CurrentDirectoryIsRelative) {
  auto previous = fs::current_path();
  fs::current_path(dir_.path());
  auto written = WriteLink(".", "p", "s");
  auto link = ReadLink(".");
  auto missing = ReadLink("sub");
  // The current directory belongs to the whole process, so it is restored before the first
  // assertion. An ASSERT that failed earlier would return with the process still inside the
  // temporary directory.
  fs::current_path(previous);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->ProjectID, "p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open sub/.kelmora/project.json: no such file or directory");
}

TEST_F(LinkFile, ReadFailsOnMissingOrBrokenFile) {
  EXPECT_FALSE(ReadLink(dir_.path().string()));
  for (const char* text : {"", "{", "{\"slug\":1}", "not json"}) {
    SCOPED_TRACE(text);
    dir_.write(".kelmora/project.json", text);
    EXPECT_FALSE(ReadLink(dir_.path().string()));
  }
  // An object without the fields still reads, with empty values.
  dir_.write(".kelmora/project.json", "{}");
  // Missing fields are not an error, so a caller that needs a project must check for an empty
  // ProjectID itself.
  auto link = ReadLink(dir_.path().string());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->ProjectID, "");
  EXPECT_EQ(link->Slug, "");
}

} // namespace
} // namespace kmr::client
