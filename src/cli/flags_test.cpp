/*
 * Checks the flag parser from its two literal readers up to whole command lines, mostly through
 * tables of cases. The readers get strings directly; the other tests build FlagSets whose rows
 * point at local variables and whose messages go to a string stream. A parse can then be judged by
 * the words or error it returns, the values left in the targets and the captured text. A set keeps
 * pointers to the targets and a reference to the stream, so each test declares these before the
 * set that uses them.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <sstream>

namespace kmr::cli {
namespace {

// The two limits are not symmetric: the magnitude of kMin is 2^63, one more than kMax. The sign
// therefore decides whether 0x8000000000000000 fits: with a minus it is kMin, without one it is
// out of range.
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(Flags, IntegerLiterals) {
  struct Case {
    std::string text;
    std::int64_t want;
    std::string wantError; // empty: success
  };
  // A leading 0 makes the rest octal, so "017" is 1*8 + 7 = 15 and "08" fails because 8 is no
  // octal digit. An underscore needs a digit after it and a digit or base prefix before it:
  // "0b_1_0" is 2, while "_1", "1_" and "0x_" fail. "18446744073709551616" and "0b1" with 64 zeros
  // are both 2^64, which would wrap to 0 in unsigned 64-bit arithmetic, so they show that overflow
  // is detected rather than wrapped.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"0x10", 16, ""},
      {"0X1f", 31, ""},
      {"0xAbC", 0xABC, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"0B11", 3, ""},
      {"-0x10", -16, ""},
      {"1_000_000", 1000000, ""},
      {"0x_1F", 31, ""},
      {"0_7", 7, ""},
      {"0b_1_0", 2, ""},
      {"-0", 0, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"-0x8000000000000000", kMin, ""},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+", 0, "parse error"},
      {"ten", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"--1", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"0_", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"0b1" + std::string(64, '0'), 0, "value out of range"},
      // Overflow is noticed before a later bad character.
      {"99999999999999999999x", 0, "value out of range"},
  };
  // The text streamed after an assertion is evaluated only when that assertion fails. That is why
  // the success branch may mention error() and the failure branch may mention *got: each is read
  // only when the result really holds it.
  for (const auto& c : cases) {
    auto got = parseIntLiteral(c.text);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.wantError) << c.text;
    }
  }
}

TEST(Flags, SwitchValues) {
  struct Case {
    std::string text;
    std::optional<bool> want; // nothing: "parse error"
  };
  // The accepted spellings form a fixed list, not a case-insensitive match: "TRUE" and "True"
  // pass, "tRUE" does not. Nothing is trimmed, and digits are not read as a number, so "01" fails
  // although "1" passes.
  const std::vector<Case> cases = {
      {"1", true},
      {"t", true},
      {"TRUE", true},
      {"True", true},
      {"0", false},
      {"F", false},
      {"false", false},
      {"FALSE", false},
      {"tRUE", std::nullopt},
      {"fALSE", std::nullopt},
      {"yes", std::nullopt},
      {"on", std::nullopt},
      {"2", std::nullopt},
      {"01", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"", std::nullopt},
      {"T\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseSwitch(c.text);
    // Tests whether a value is expected at all, not whether it is true. The row for "0" holds
    // false, yet still takes this branch.
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " gave " << *got;
      EXPECT_EQ(got.error().message(), "parse error") << c.text;
    }
  }
}

// The flags of a command with one flag of each kind, and what a parse
// left in them.
struct Targets {
  // Each starting value differs from the default that table() declares for it, so a target the
  // constructor failed to set would show up in the checks.
  std::string name = "unset";
  std::string api = "unset";
  std::int64_t tail = -1;
  bool prod = true;
};

// The rows hold pointers into `t`, so `t` must stay in place and outlive any FlagSet built from
// them.
std::vector<Flag> table(Targets& t) {
  return {
      textFlag("name", &t.name, "", "project name"),
      textFlag("api", &t.api, "https://api.example", "API URL"),
      intFlag("tail", &t.tail, 100, "how many lines"),
      switchFlag("prod", &t.prod, false, "deploy to production"),
  };
}

TEST(Flags, DefaultsAreSetByTheTable) {
  Targets t;
  std::ostringstream out;
  FlagSet flags("test", FlagErrorMode::ReturnError, table(t), out);
  // No parse has run yet; the constructor alone must have replaced the starting values. A command
  // may therefore read its targets even when its flags were not given.
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.api, "https://api.example");
  EXPECT_EQ(t.tail, 100);
  EXPECT_FALSE(t.prod);
}

TEST(Flags, Syntax) {
  struct Case {
    Args args;
    Args rest;
    std::string name;
    std::int64_t tail;
    bool prod;
  };
  // In each row the parsed words come first, then the positional words expected back, then the
  // three target values; "", 100 and false are the table's defaults. For "--tail 0x10 --prod ID",
  // -tail consumes "0x10" as 16, -prod is switched on without consuming anything, and "ID" ends
  // the parsing and is returned. A repeated flag keeps its last value. Only the first "--" is
  // dropped; a second one is already positional.
  const std::vector<Case> cases = {
      {{}, {}, "", 100, false},
      {{"--prod"}, {}, "", 100, true},
      {{"-prod"}, {}, "", 100, true},
      {{"--prod=false"}, {}, "", 100, false},
      {{"--prod=1", "-prod=F"}, {}, "", 100, false},
      // A switch never takes the next word.
      {{"--prod", "false"}, {"false"}, "", 100, true},
      // Parsing stops at the first word without a dash.
      {{"site", "--prod"}, {"site", "--prod"}, "", 100, false},
      {{"--", "--prod"}, {"--prod"}, "", 100, false},
      {{"--prod", "--", "--", "x"}, {"--", "x"}, "", 100, true},
      {{"-", "--prod"}, {"-", "--prod"}, "", 100, false},
      // The next word is a value even when it begins with a dash.
      {{"--name", "--prod"}, {}, "--prod", 100, false},
      {{"-name", "-"}, {}, "-", 100, false},
      {{"--name=a=b", "x"}, {"x"}, "a=b", 100, false},
      {{"--name="}, {}, "", 100, false},
      {{"--name", "x", "-name=y"}, {}, "y", 100, false},
      {{"--tail", "0x10", "--prod", "ID"}, {"ID"}, "", 16, true},
      {{"--tail=-5"}, {}, "", -5, false},
      {{"-tail", "-0b11", "a", "b"}, {"a", "b"}, "", -3, false},
      {{"--tail", "1_0", "--tail=7"}, {}, "", 7, false},
  };
  for (const auto& c : cases) {
    Targets t;
    // The stream accumulates text, so each row needs its own for the comparison with the empty
    // string to concern that row alone.
    std::ostringstream out;
    FlagSet flags("test", FlagErrorMode::ReturnError, table(t), out);
    auto rest = flags.parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    // Ends the whole test at the first unexpected failure, because the next line dereferences the
    // result.
    ASSERT_TRUE(rest) << label << ": " << rest.error().message();
    EXPECT_EQ(*rest, c.rest) << label;
    EXPECT_EQ(t.name, c.name) << label;
    EXPECT_EQ(t.tail, c.tail) << label;
    EXPECT_EQ(t.prod, c.prod) << label;
    EXPECT_EQ(out.str(), "") << label;
  }
}

TEST(Flags, ErrorsPrintMessageThenListing) {
  struct Case {
    Args args;
    std::string message;
  };
  // Messages name a flag with one dash however it was typed, and an unknown flag loses its
  // "=value"; a syntax error repeats the whole word instead. "--tail=" does supply a value, the
  // empty string, so it fails as a bad number and not as a missing argument. In the last row the
  // argument holds a real tab, while the raw string expects a backslash and a "t": quoted values
  // appear escaped.
  const std::vector<Case> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--prod", "--Prod"}, "flag provided but not defined: -Prod"},
      {{"---prod"}, "bad flag syntax: ---prod"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--prod", "-tail"}, "flag needs an argument: -tail"},
      {{"--tail", "ten"}, R"(invalid value "ten" for flag -tail: parse error)"},
      {{"--tail="}, R"(invalid value "" for flag -tail: parse error)"},
      {{"--tail=99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -tail: value out of range)"},
      {{"--prod=yes"}, R"(invalid boolean value "yes" for -prod: parse error)"},
      {{"--prod=\t"}, R"(invalid boolean value "\t" for -prod: parse error)"},
  };
  for (const auto& c : cases) {
    Targets t;
    std::ostringstream out;
    FlagSet flags("test", FlagErrorMode::ReturnError, table(t), out);
    auto rest = flags.parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(rest) << label;
    EXPECT_EQ(rest.error().message(), c.message) << label;
    // The detail is looked up by type on the generic error, the same way the command frame finds
    // it, so an error without it would be treated as an ordinary command error.
    const auto* detail = rest.error().find<FlagError>();
    ASSERT_NE(detail, nullptr) << label;
    EXPECT_FALSE(detail->helpRequested()) << label;
    EXPECT_EQ(detail->exitStatus(), std::nullopt) << label;
    // The message gets its own line and the listing follows directly, with nothing else before,
    // between or after them.
    EXPECT_EQ(out.str(), c.message + "\n" + flags.listing()) << label;
  }
}

TEST(Flags, HelpRequests) {
  // None of these names is in the table; the parser answers them itself. A value such as "=yes" is
  // ignored, and a request still counts after other flags have been parsed.
  const std::vector<Args> cases = {
      {"-h"},         {"-help"}, {"--h"},          {"--help"},
      {"--help=yes"}, {"-h=x"},  {"--prod", "-h"}, {"--tail", "3", "--help"},
  };
  for (const auto& args : cases) {
    Targets t;
    std::ostringstream out;
    FlagSet flags("test", FlagErrorMode::ReturnError, table(t), out);
    auto rest = flags.parse(args);
    const std::string label = ::testing::PrintToString(args);
    ASSERT_FALSE(rest) << label;
    EXPECT_EQ(rest.error().message(), "flag: help requested") << label;
    const auto* detail = rest.error().find<FlagError>();
    ASSERT_NE(detail, nullptr) << label;
    EXPECT_TRUE(detail->helpRequested()) << label;
    EXPECT_EQ(detail->exitStatus(), std::nullopt) << label;
    // Unlike a flag error, a help request writes no message line; its text exists only in the
    // returned error.
    EXPECT_EQ(out.str(), flags.listing()) << label;
  }
}

// Names in byte order; text defaults quoted; empty values show nothing;
// each line of a help text indented alike.
TEST(Flags, Listing) {
  std::ostringstream out;
  std::string api, auth, name;
  std::int64_t zero = 0;
  bool on = false;
  // Two rows share the variable `zero` but declare the defaults 0 and -3. One variable cannot hold
  // both, so the listing has to take its defaults from the rows and not from the targets.
  FlagSet mixed("mixed", FlagErrorMode::ExitOnError,
                {textFlag("name", &name, "", "project name"),
                 textFlag("auth", &auth, "say \"hi\"\n", "dashboard URL"),
                 textFlag("api", &api, "https://api.example", "API URL"),
                 intFlag("zero", &zero, 0, "nothing"),
                 intFlag("Neg", &zero, -3, "two\nlines"),
                 switchFlag("on", &on, true, "starts on")},
                out);
  // Byte order puts the uppercase "Neg" before "api". A switch shows no type word. The default
  // follows the last line of a help text, and a zero number is left out just like an empty text.
  EXPECT_EQ(mixed.listing(),
            "Usage of mixed:\n"
            "  -Neg int\n"
            "    \ttwo\n"
            "    \tlines (default -3)\n"
            "  -api string\n"
            "    \tAPI URL (default \"https://api.example\")\n"
            "  -auth string\n"
            "    \tdashboard URL (default \"say \\\"hi\\\"\\n\")\n"
            "  -name string\n"
            "    \tproject name\n"
            "  -on\n"
            "    \tstarts on (default true)\n"
            "  -zero int\n"
            "    \tnothing\n");
  // Building the text and writing it are separate: listing() only returns the string, and neither
  // it nor the constructor touches the output.
  EXPECT_EQ(out.str(), "");
}

// An exit-on-error set reports exactly as a return-error one, and comes
// back to its caller: the error says which status the run ends with.
TEST(Flags, ExitOnErrorModeNamesTheExitStatus) {
  struct Case {
    Args args;
    std::optional<int> status; // nothing: the parse succeeds
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0},     {{"--prod", "--help=1", "dir"}, 0},
      {{"--nope"}, 2}, {{"--prod=maybe"}, 2},
      {{"--name"}, 2}, {{"--prod", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    Targets t;
    std::ostringstream exitOut, returnOut;
    FlagSet exits("deploy", FlagErrorMode::ExitOnError, table(t), exitOut);
    // Both sets point at the same targets, which is harmless here because only the output and the
    // errors are compared.
    FlagSet returns("deploy", FlagErrorMode::ReturnError, table(t), returnOut);
    auto exited = exits.parse(c.args);
    auto returned = returns.parse(c.args);
    EXPECT_EQ(exitOut.str(), returnOut.str()) << label;
    // An expected status of 0 is still a present value, so help rows go on to the checks below;
    // only the row without a status stops here.
    if (!c.status) {
      EXPECT_TRUE(exited) << label;
      continue;
    }
    ASSERT_FALSE(exited) << label;
    ASSERT_FALSE(returned) << label;
    EXPECT_EQ(exited.error().message(), returned.error().message()) << label;
    const auto* detail = exited.error().find<FlagError>();
    ASSERT_NE(detail, nullptr) << label;
    EXPECT_EQ(detail->exitStatus(), c.status) << label;
    // Compares only the end, since a flag error has its message line before the listing while a
    // help request has the listing alone.
    EXPECT_TRUE(exitOut.str().ends_with(exits.listing())) << label;
  }
}

} // namespace
} // namespace kmr::cli
