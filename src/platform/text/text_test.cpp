#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::platform::text {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string want;
};

TEST(Text, Quote) {
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"abc-123 it's", R"("abc-123 it's")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x1b"s, R"("\x00\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x80z", R"("a\xe2\x80z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u200f", R"("\u200b\u200f")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\ufffe", R"("\ufffe")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600",
       "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
      {"\u0301e", "\"\u0301e\""}, // a combining mark is printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// Values from outside may be of any length: an error line quotes the start.
TEST(Text, QuoteBounded) {
  const std::string limit(kMaxQuoted, 'x');
  const std::string e = "\xC3\xA9"; // two bytes
  const std::vector<Case> cases = {
      {limit, '"' + limit + '"'},
      {limit + "y", '"' + limit + "\"... (513 bytes)"},
      {std::string(1 << 20, '+'),
       '"' + std::string(kMaxQuoted, '+') + "\"... (1048576 bytes)"},
      // A character across the cut is left out whole.
      {std::string(kMaxQuoted - 1, 'x') + e + "z",
       '"' + std::string(kMaxQuoted - 1, 'x') + "\"... (514 bytes)"},
      {std::string(kMaxQuoted, '\n') + "z", '"' +
                                                [] {
                                                  std::string s;
                                                  for (std::size_t i = 0;
                                                       i < kMaxQuoted; ++i) {
                                                    s += "\\n";
                                                  }
                                                  return s;
                                                }() +
                                                "\"... (513 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteBounded(c.in), c.want) << c.in.size();
  }
}

TEST(Text, EscapeControls) {
  const std::vector<Case> cases = {
      // Ordinary text, backslashes and non-ASCII characters stay as they are.
      {"", ""},
      {"https://site-ab12cd.example/a?b=c&d#e",
       "https://site-ab12cd.example/a?b=c&d#e"},
      {R"(C:\new\table "q")", R"(C:\new\table "q")"},
      {"caf\u00e9 \u00bf \u0100 \u00a0 \u65e5 \U0001F600 \u200d",
       "caf\u00e9 \u00bf \u0100 \u00a0 \u65e5 \U0001F600 \u200d"},
      {"\xff\xfe a\xe2\xbfz \xc2", "\xff\xfe a\xe2\xbfz \xc2"},
      // Terminal controls: clear screen, title, clipboard, bell.
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {"\x1b]0;owned\a", R"(\x1b]0;owned\a)"},
      {"\x1b]52;c;aGk=\x1b\\", R"(\x1b]52;c;aGk=\x1b\)"},
      {"x\a\b\t\n\v\f\ry", R"(x\a\b\t\n\v\f\ry)"},
      {"\0\x01\x1f\x7f"s, R"(\x00\x01\x1f\x7f)"},
      // C1 controls as characters and as bare bytes.
      {"\u0080\u0085\u009b2J\u009f", R"(\u0080\u0085\u009b2J\u009f)"},
      {"\x9b"
       "2J \x80 \xe2\x9b",
       R"(\x9b2J \x80 )"
       "\xe2"
       R"(\x9b)"},
      {"a\u00a0b\u009c", "a\u00a0b\\u009c"},
      // Bidirectional controls: "x/\u202egpj.exe" would show as "x/exe.jpg".
      {"https://x/\u202egpj.exe", R"(https://x/\u202egpj.exe)"},
      {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
       R"(\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069)"},
      // The marks reorder too ("\u200f" right to left), and the separators
      // break the line.
      {"a\u200eb\u200fc\u061cd\u2028e\u2029f",
       R"(a\u200eb\u200fc\u061cd\u2028e\u2029f)"},
      {"\u200d\u202f\u2065\u206a", "\u200d\u202f\u2065\u206a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << ::testing::PrintToString(c.in);
    std::string out = "kept ";
    appendForTerminal(out, c.in);
    EXPECT_EQ(out, "kept " + c.want);
  }
}

// On a terminal that does not read UTF-8 (Latin-1), a byte 0x80 to 0x9F is
// a C1 control also as part of a valid character: the second byte of
// U+00DD is OSC, that of U+00DB CSI. Such characters are escaped whole.
TEST(Text, EscapeControlsForATerminalThatDoesNotReadUtf8) {
  struct Restore {
    ~Restore() { setTerminalReadsUtf8(true); }
  } restore;
  setTerminalReadsUtf8(false);
  const std::vector<Case> cases = {
      {"ascii \\ only", "ascii \\ only"},
      {"\u00dd0;owned\a", R"(\u00dd0;owned\a)"},
      {"\u00db2J", R"(\u00db2J)"},
      // Characters without such a byte stay.
      {"caf\u00e9 \u00bf \u00a0 \u4eba", "caf\u00e9 \u00bf \u00a0 \u4eba"},
      {"\u0410\u0100", R"(\u0410\u0100)"},
      {"\U0001F600", R"(\U0001f600)"},
      {"\x9b \xc3", R"(\x9b )"
                    "\xc3"},
      {"\u202e\u2029", R"(\u202e\u2029)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << ::testing::PrintToString(c.in);
  }
  setTerminalReadsUtf8(true);
  EXPECT_EQ(escapeControls("\u00dd\u0410"), "\u00dd\u0410");
}

TEST(Text, PathEscape) {
  const std::vector<Case> cases = {
      {"abcXYZ019", "abcXYZ019"},
      {"-._~$&+:=@", "-._~$&+:=@"},
      {"a/b", "a%2Fb"},
      {"?;, ", "%3F%3B%2C%20"},
      {"%#!*()'", "%25%23%21%2A%28%29%27"},
      {"\u00e9", "%C3%A9"},
      {"\xff\n", "%FF%0A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathEscape(c.in), c.want) << c.in;
  }
}

TEST(Text, QueryEscape) {
  const std::vector<Case> cases = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"/?&=#", "%2F%3F%26%3D%23"},
      {"$:@*", "%24%3A%40%2A"},
      {"\u00e9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
  }
}

TEST(Text, TrimSpace) {
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u3000x\u2029\u0085", "x"},
      {"\u2000\u200a x \u205f\u202f\u1680\u2028", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"}, // zero-width space is not white
      {"\ufeffx", "\ufeffx"},
      {"", ""},
      {" \t\u3000 ", ""},
      {" \xff a\xe2\x80 ", "\xff a\xe2\x80"},
      {"a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(Text, ToLower) {
  const std::vector<Case> cases = {
      {"ABC def 123", "abc def 123"},
      {"\u00c0\u00c9\u00ce\u00de", "\u00e0\u00e9\u00ee\u00fe"},
      {"\u00df\u00d7", "\u00df\u00d7"}, // sharp s and the sign stay
      {"\u0130", "i"},                  // dotted capital I: simple mapping
      {"\u0131", "\u0131"},             // dotless i has no lower case
      {"\u0132\u0178\u0141", "\u0133\u00ff\u0142"},
      {"\u01c5\u01c4", "\u01c6\u01c6"}, // title case and upper case DZ
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"}, // no final-sigma rule
      {"\u041f\u0420\u0418\u0412\u0415\u0422", "\u043f\u0440\u0438\u0432"
                                               "\u0435\u0442"},
      {"\u0531\u0532", "\u0561\u0562"},
      {"\u212a\u2126", "k\u03c9"}, // Kelvin and Ohm signs
      {"\u1e9e", "\u00df"},
      {"\U00010400", "\U00010428"},
      {"\xff.ENV", "\xff.env"}, // invalid bytes are kept
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLower(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(Text, RuneCount) {
  struct CountCase {
    std::string in;
    std::size_t want;
  };
  const std::vector<CountCase> cases = {
      {"", 0},
      {"abc", 3},
      {"\u00e9", 1},
      {"\u65e5\u672c\U0001F600", 3},
      {"\xff\xfe", 2},
      {"a\xe2\x80", 3},
      {"\xed\xa0\x80", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runeCount(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

} // namespace
} // namespace kmr::platform::text
