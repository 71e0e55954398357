/*
 * Calls client() inside the test process and checks where its key and base URL come from.
 * Environment variables and a temporary home directory are its inputs: a non-empty KMR_TOKEN
 * decides first, and otherwise the saved credentials do. Each test sets KMR_TOKEN itself, even if
 * only to unset or empty it, so a value in the developer's shell cannot change the outcome.
 */
#include "cli/commands.h"
#include "platform/text/text.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kmr::cli {
namespace {

namespace fs = std::filesystem;

// Every unusable credentials file must lead to the same message, because client() treats a failed
// load and an empty key alike. A usable file in the same home then opens a client.
TEST(Client, NeedsSavedCredentialsWithAKey) {
  testing::TempDir home;
  // The home directory is $HOME on POSIX systems, %USERPROFILE% on Windows.
  testing::ScopedEnv homeVariable("HOME", home.path().string());
  testing::ScopedEnv profileVariable("USERPROFILE", home.path().string());
  // Unset, since a token would be used before the file is ever looked at.
  testing::ScopedEnv token("KMR_TOKEN", nullptr);
  const auto file = ".config/kelmora/auth.json";
  struct Case {
    const char* name;
    std::optional<std::string> text; // none: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"not JSON", "{\"key\": \"k\""},
      {"wrong type", R"({"key": 7})"},
      {"empty key", R"({"api_url":"http://x","key":""})"},
      {"no key", R"({"api_url":"http://x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Does nothing when the file is absent, as in the first case; later it keeps an old text from
    // standing in for this case's.
    fs::remove(home.path() / file);
    if (c.text) {
      home.write(file, *c.text);
    }
    auto opened = client();
    // Fatal, because the error may be read only from a result that failed.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "not logged in; run `kmr login`");
  }
  home.write(file,
             R"({"api_url":"http://x.test/v//","auth_url":"a","key":"k"})");
  auto opened = client();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->BaseURL, "http://x.test/v");
  EXPECT_EQ(opened->Key, "k");
  // Not a value from the file; the environment test expects the same number.
  EXPECT_EQ(opened->Parallel, 16);
}

// A key from the environment (deploys from CI): no credentials file is
// needed, and a damaged one does not matter.
TEST(Client, TakesTheKeyFromKMRToken) {
  testing::TempDir home;
  testing::ScopedEnv homeVariable("HOME", home.path().string());
  testing::ScopedEnv profileVariable("USERPROFILE", home.path().string());
  testing::ScopedEnv token("KMR_TOKEN", "kmr_from_ci");
  struct Case {
    const char* name;
    const char* apiURL; // nullptr: unset
    const char* baseURL;
  };
  // Unset and empty must give the same default endpoint. A given URL loses its trailing slashes
  // just as a saved one does.
  const Case cases[] = {
      {"no API URL", nullptr, "https://api.kelmora.dev"},
      {"empty API URL", "", "https://api.kelmora.dev"},
      {"API URL", "http://127.0.0.1:9/api//", "http://127.0.0.1:9/api"},
  };
  // The round without a file must run first, since the damaged file stays once written. With three
  // cases in each round, client() is opened six times.
  for (const bool damagedFile : {false, true}) {
    if (damagedFile) {
      home.write(".config/kelmora/auth.json", "{\"key\": ");
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (damagedFile ? ", damaged file" : ""));
      testing::ScopedEnv api("KMR_API_URL", c.apiURL);
      auto opened = client();
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(opened->BaseURL, c.baseURL);
      EXPECT_EQ(opened->Key, "kmr_from_ci");
      EXPECT_EQ(opened->Parallel, 16);
    }
  }
}

// An empty token counts as none, so the first call fails for want of a file and the second
// succeeds once one is written.
TEST(Client, EmptyKMRTokenFallsBackToTheCredentials) {
  testing::TempDir home;
  testing::ScopedEnv homeVariable("HOME", home.path().string());
  testing::ScopedEnv profileVariable("USERPROFILE", home.path().string());
  testing::ScopedEnv token("KMR_TOKEN", "");
  // This variable matters only together with a token: the URL saved in the file must win over it.
  testing::ScopedEnv api("KMR_API_URL", "http://env.test");
  auto opened = client();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "not logged in; run `kmr login`");
  home.write(".config/kelmora/auth.json",
             R"({"api_url":"http://saved.test","key":"saved"})");
  opened = client();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->BaseURL, "http://saved.test");
  EXPECT_EQ(opened->Key, "saved");
}

// A token with a control character would put a broken header line on the
// wire; it is refused by name, and never shown.
TEST(Client, RefusesAKMRTokenWithControlCharacters) {
  testing::TempDir home;
  testing::ScopedEnv homeVariable("HOME", home.path().string());
  testing::ScopedEnv profileVariable("USERPROFILE", home.path().string());
  // Valid credentials are present, so the test also shows that a bad token is refused and not
  // quietly replaced by the saved key.
  home.write(".config/kelmora/auth.json",
             R"({"api_url":"http://saved.test","key":"saved"})");
  // Covers a control character at the end, in the middle and at the start, including tab, DEL
  // (0x7f) and escape, which are as unwelcome as line breaks.
  for (const char* value : {"secret\n", "secret\r\n", "sec\tret", "secret\x7f",
                            "\x1b[2Jsecret", "secret\nX-Evil: 1"}) {
    // Escaped, so that a failing case does not send raw control characters to the terminal.
    SCOPED_TRACE(platform::text::escapeControls(value));
    testing::ScopedEnv token("KMR_TOKEN", value);
    auto opened = client();
    ASSERT_FALSE(opened);
    // Comparing the whole message also proves that no part of the value appears in it.
    EXPECT_EQ(opened.error().message(),
              "KMR_TOKEN holds a control character (a line break?); set it "
              "to the API key alone");
  }
}

} // namespace
} // namespace kmr::cli
