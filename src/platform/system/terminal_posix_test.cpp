#include "platform/system/terminal.h"
#include "testing/scoped_env.h"

#include <gtest/gtest.h>

namespace kmr::platform::terminal {
namespace {

// The locale's variables in their order of precedence: the first one set
// and not empty tells, and only a name of UTF-8 means UTF-8.
TEST(Terminal, ReadsUtf8WhereTheLocaleSays) {
  struct Case {
    const char* all;
    const char* ctype;
    const char* lang;
    bool want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", true},
      {nullptr, nullptr, "C.utf8", true},
      {nullptr, nullptr, "de_DE.ISO-8859-1", false},
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, nullptr, false},
      {nullptr, "en_GB.UTF-8", "C", true},
      {nullptr, "POSIX", "en_US.UTF-8", false},
      {"C", "en_GB.UTF-8", "en_US.UTF-8", false},
      {"fr_FR.utf-8", "C", "C", true},
      {"", "", "en_US.UTF-8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-")
                 << " " << (c.lang ? c.lang : "-"));
    testing::ScopedEnv all("LC_ALL", c.all);
    testing::ScopedEnv ctype("LC_CTYPE", c.ctype);
    testing::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(readsUtf8(), c.want);
  }
}

} // namespace
} // namespace kmr::platform::terminal
