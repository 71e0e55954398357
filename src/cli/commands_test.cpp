#include "cli/commands.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kmr::cli {
namespace {

namespace fs = std::filesystem;

TEST(Client, NeedsSavedCredentialsWithAKey) {
  testing::TempDir home;
  // The home directory is $HOME on POSIX systems, %USERPROFILE% on Windows.
  testing::ScopedEnv homeVariable("HOME", home.path().string());
  testing::ScopedEnv profileVariable("USERPROFILE", home.path().string());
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
    fs::remove(home.path() / file);
    if (c.text) {
      home.write(file, *c.text);
    }
    auto opened = client();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "not logged in; run `kmr login`");
  }
  home.write(file,
             R"({"api_url":"http://x.test/v//","auth_url":"a","key":"k"})");
  auto opened = client();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->BaseURL, "http://x.test/v");
  EXPECT_EQ(opened->Key, "k");
  EXPECT_EQ(opened->Parallel, 16);
}

} // namespace
} // namespace kmr::cli
