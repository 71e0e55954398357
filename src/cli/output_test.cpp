/*
 * Checks the text that kmr prints around values received from outside, once as for a terminal and
 * once as for a pipe or file. The table test writes one deployment both ways and compares whole
 * tables, since escaping also changes column widths. The second test runs a shared list of awkward
 * values through the prompt, the error line and `shown` itself.
 */
#include "cli/output.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace kmr::cli {
namespace {

TEST(Output, DeploymentTable) {
  struct Case {
    const char* name;
    client::Deployment d;
    // Escaping happens before the table is laid out, so widths follow the escaped text.
    std::string onTerminal;
    std::string elsewhere; // every byte as received
  };
  // The raw ESC[2J counts as 4 characters and leaves STATUS 8 wide, header plus two spaces;
  // escaped it takes 7, making the column 9. Widths count characters, not bytes: U+009B is two
  // bytes in UTF-8 but one column in the plain table. Unescaped, a tab starts a new cell and a
  // line feed a new row.
  const std::vector<Case> cases = {
      {"a forged row in the URL",
       {"id", "ab12cd", "preview", "ready",
        "x\nzz9\tproduction\tready\thttps://evil.example"},
       "ID      TARGET   STATUS  URL\n"
       R"(ab12cd  preview  ready   x\nzz9\tproduction\tready\thttps://evil.example)"
       "\n",
       "ID      TARGET      STATUS  URL\n"
       "ab12cd  preview     ready   x\n"
       "zz9     production  ready   https://evil.example\n"},
      {"escapes are measured as shown",
       {"id", "ab12cd", "preview", "\x1b[2J", "u"},
       "ID      TARGET   STATUS   URL\n"
       R"(ab12cd  preview  \x1b[2J  u)"
       "\n",
       "ID      TARGET   STATUS  URL\n"
       "ab12cd  preview  \x1b[2J    u\n"},
      {"a C1 control in the short id",
       {"id", "\u009b2J", "preview", "ready", "u"},
       "ID        TARGET   STATUS  URL\n"
       R"(\u009b2J  preview  ready   u)"
       "\n",
       "ID   TARGET   STATUS  URL\n"
       "\u009b2J  preview  ready   u\n"},
      {"a tab in the target",
       {"id", "ab12cd", "pre\tview", "ready", "u"},
       "ID      TARGET     STATUS  URL\n"
       R"(ab12cd  pre\tview  ready   u)"
       "\n",
       "ID      TARGET  STATUS  URL\n"
       "ab12cd  pre     view    ready  u\n"},
      {"ordinary values",
       {"id", "ab12cd", "preview", "ready", "https://s-\u00e9t\u00e9.example"},
       "ID      TARGET   STATUS  URL\n"
       "ab12cd  preview  ready   https://s-\u00e9t\u00e9.example\n",
       "ID      TARGET   STATUS  URL\n"
       "ab12cd  preview  ready   https://s-\u00e9t\u00e9.example\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream terminal;
    ASSERT_TRUE(writeDeployments(terminal, {c.d}, true));
    EXPECT_EQ(terminal.str(), c.onTerminal);
    std::ostringstream plain;
    ASSERT_TRUE(writeDeployments(plain, {c.d}, false));
    EXPECT_EQ(plain.str(), c.elsewhere);
  }
}

// Values a hostile service might send, each written once to a terminal
// (escaped) and once elsewhere (as received).
struct Hostile {
  const char* name;
  std::string value;
  std::string onTerminal;
};

// A backslash already in a value is left as it is, so the clipboard case ends in a single one and
// the ordinary URL comes out unchanged. The byte 07 is shown in its short form, \a.
const std::vector<Hostile> kHostile = {
    {"clear screen", "\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
    {"window title", "\x1b]0;owned\x07", R"(\x1b]0;owned\a)"},
    {"clipboard", "\x1b]52;c;cm0gLXJmIH4=\x1b\\",
     R"(\x1b]52;c;cm0gLXJmIH4=\x1b\)"},
    {"bell", "\a", R"(\a)"},
    {"C1 CSI", "\u009b2J", R"(\u009b2J)"},
    {"forged row", "x\nzz9\tproduction\tready\thttps://evil.example",
     R"(x\nzz9\tproduction\tready\thttps://evil.example)"},
    {"ordinary", "https://site-\u00e9t\u00e9.example/a\\b",
     "https://site-\u00e9t\u00e9.example/a\\b"},
};

TEST(Output, LoginPromptAndErrorLine) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    for (const bool terminal : {true, false}) {
      const std::string want = terminal ? h.onTerminal : h.value;
      // The value is placed in both the address and the code, so each has to be escaped by itself.
      // The prompt's own line feeds stay real in both modes.
      EXPECT_EQ(loginPrompt(h.value, "https://auth.example/device?c=" + h.value,
                            terminal),
                "Open https://auth.example/device?c=" + want +
                    "\nand confirm the code: " + want +
                    "\n\nWaiting for approval...\n");
      EXPECT_EQ(errorLine("api error 502: 502 " + h.value, terminal),
                "error: api error 502: 502 " + want + "\n");
      EXPECT_EQ(shown(h.value, terminal), want);
    }
  }
}

} // namespace
} // namespace kmr::cli
