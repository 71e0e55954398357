/*
 * Checks how the data of a log event is decoded and how the decoded message is made fit for a
 * terminal. One table of inputs drives three tests, which send each row through the public decode,
 * through the compact scanner beside the general decoder, and through a decoder object reused from
 * row to row. The terminal tests start from plain message texts, except for one that feeds a whole
 * event to the stream reader and looks at the line it prints. A last list holds inputs the compact
 * scanner has to decline.
 */
#include "client/event_stream.h"
#include "client/log_event.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace kmr::client {
namespace {

// One input with its expected outcome. The wanted fields are compared only when wantOK is set, so
// the zeros and empty texts in failing rows are fillers.
struct DecodeCase {
  const char* name;
  std::string data;
  bool wantOK;
  std::int64_t wantT;
  const char* wantStream;
  const char* wantMsg;
  // Compared for equality, so a row marked false also fails if the scanner starts to accept it. It
  // is independent of wantOK: "{}" decodes well, yet the scanner declines it because it wants a
  // member right after the brace.
  bool fastTakesIt; // the shape the service writes: no document needed
};

// Several rows sit on either side of a branch in the scanner. Its plain loop adds up at most 18
// digits, so the 18-digit row ends there and the 19-digit row goes on to std::from_chars, which
// also accepts 9223372036854775807 and refuses one more. The surrogate pair d83d, de00 gives
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the four bytes F0 9F 98 80. A new row is picked up by
// every test that loops over the table, so all its columns must be right.
const DecodeCase kDecodeCases[] = {
    {"service shape", R"({"t":1700000000123,"s":"stdout","m":"hello"})", true,
     1700000000123, "stdout", "hello", true},
    {"blanks between tokens", " { \"t\" : -5 ,\n\"m\" :\t\"x\" } ", true, -5,
     "", "x", false},
    {"escapes and a surrogate pair",
     R"({"m":"a\tb\"c\\d\/e\u00e9\ud83d\ude00\n"})", true, 0, "",
     "a\tb\"c\\d/e\xC3\xA9\xF0\x9F\x98\x80\n", true},
    {"raw UTF-8", "{\"m\":\"h\xC3\xA9llo \xE2\x9C\x93\"}", true, 0, "",
     "h\xC3\xA9llo \xE2\x9C\x93", true},
    {"nulls leave fields empty", R"({"t":null,"s":null,"m":null})", true, 0, "",
     "", false},
    {"empty object", "{}", true, 0, "", "", false},
    {"text after the first value is ignored", R"({"t":1,"m":"x"} trailing)",
     true, 1, "", "x", true},
    {"zero", R"({"t":0})", true, 0, "", "", true},
    // Numbers with sixteen or more bytes after their start, read in one go.
    {"18 digits", R"({"t":123456789012345678,"m":"0123456789"})", true,
     123456789012345678, "", "0123456789", true},
    {"16 digits", R"({"t":1234567890123456,"m":"0123456789"})", true,
     1234567890123456, "", "0123456789", true},
    {"negative, 13 digits", R"({"t":-1700000000123,"s":"stderr","m":"x"})",
     true, -1700000000123, "stderr", "x", true},
    {"19 digits", R"({"t":1234567890123456789,"m":"0123456789"})", true,
     1234567890123456789, "", "0123456789", true},
    {"fraction after 13 digits", R"({"t":1700000000123.5,"m":"0123456789"})",
     false, 0, "", "", false},
    {"no digits before many bytes", R"({"t":x,"m":"0123456789abcdef"})", false,
     0, "", "", false},
    {"leading zero before many digits",
     R"({"t":0170000000012,"m":"0123456789"})", false, 0, "", "", false},
    {"long plain string with DEL", "{\"m\":\"0123456789abcdef\x7F tail\"}",
     true, 0, "", "0123456789abcdef\x7F tail", true},
    {"escape deep in a long string", R"({"m":"0123456789abcdef\n"})", true, 0,
     "", "0123456789abcdef\n", true},
    {"non-ASCII deep in a long string", "{\"m\":\"0123456789abcdef\xC3\xA9\"}",
     true, 0, "", "0123456789abcdef\xC3\xA9", true},
    {"names in another case", R"({"T":7,"M":"upper"})", true, 7, "", "upper",
     false},
    {"other members ignored", R"({"t":1,"x":{"a":[1,2]},"m":"y"})", true, 1, "",
     "y", false},
    {"null document", "null", true, 0, "", "", false},
    {"largest int64", R"({"t":9223372036854775807})", true, INT64_MAX, "", "",
     true},
    {"invalid UTF-8 becomes U+FFFD", "{\"m\":\"a\xFF\"}", true, 0, "",
     "a\xEF\xBF\xBD", false},
    {"fraction for t", R"({"t":1.5,"m":"x"})", false, 0, "", "", false},
    {"exponent for t", R"({"t":1e3})", false, 0, "", "", false},
    {"string for t", R"({"t":"12"})", false, 0, "", "", false},
    {"number for m", R"({"m":12})", false, 0, "", "", false},
    {"int64 overflow", R"({"t":9223372036854775808})", false, 0, "", "", false},
    {"leading zero", R"({"t":01})", false, 0, "", "", false},
    {"raw control character", "{\"m\":\"a\x01\"}", false, 0, "", "", false},
    {"control character deep in a long string",
     "{\"m\":\"0123456789abcdef\x1F\"}", false, 0, "", "", false},
    {"trailing comma", R"({"t":1,})", false, 0, "", "", false},
    {"unterminated", R"({"m":"abc)", false, 0, "", "", false},
    {"array", "[1]", false, 0, "", "", false},
    {"empty", "", false, 0, "", "", false},
};

TEST(LogEvent, DecodesByTheReadingRules) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    // Rows with null or absent members expect 0 and empty texts, so anything left of these values
    // shows up as a mismatch.
    LogEvent ev{99, "stale", "stale"}; // decoding starts from a fresh record
    auto ok = decodeLogEvent(c.data, ev);
    // error() is called only on a failed status. A wrong outcome ends the test here, before fields
    // that mean nothing are compared.
    ASSERT_EQ(ok.has_value(), c.wantOK) << (ok ? "" : ok.error().message());
    if (c.wantOK) {
      EXPECT_EQ(ev.T, c.wantT);
      EXPECT_EQ(ev.Stream, c.wantStream);
      EXPECT_EQ(ev.Msg, c.wantMsg);
    }
  }
}

// The scanner must agree with the general decoder wherever it answers, and
// must answer for the shape the service writes (or long logs get slow).
TEST(LogEvent, FastScannerAgreesWithTheGeneralDecoder) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    LogEvent fast;
    bool took = detail::decodeLogEventFast(c.data, fast);
    EXPECT_EQ(took, c.fastTakesIt);
    LogEvent general;
    // Runs for rows the scanner took as well, so wantOK is checked against the general decoder
    // alone and not only through the fallback.
    auto ok = detail::decodeLogEventGeneral(c.data, general);
    EXPECT_EQ(ok.has_value(), c.wantOK);
    // Agreement is required in one direction only: what the scanner accepts, the general decoder
    // must accept with the same fields. Declining valid input is allowed, since decodeLogEvent
    // then falls back.
    if (took) {
      ASSERT_TRUE(ok.has_value()) << ok.error().message();
      EXPECT_EQ(fast.T, general.T);
      EXPECT_EQ(fast.Stream, general.Stream);
      EXPECT_EQ(fast.Msg, general.Msg);
    }
  }
}

// The reader's decoder, which hands texts back without copying when it can,
// gives what decodeLogEvent gives; one decoder serves every event in turn.
TEST(LogEvent, ReusedDecoderGivesWhatDecodeLogEventGives) {
  LogEventDecoder decoder;
  // The second round decodes the first rows again with a decoder that has already been through
  // escapes, fallbacks and failures, so text left in its scratch strings would be noticed.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : kDecodeCases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(decoder.decode(c.data), c.wantOK);
      if (c.wantOK) {
        EXPECT_EQ(decoder.time(), c.wantT);
        // The message may be a view into c.data or into the decoder's own buffers, so it is
        // compared before the next decode call. The stream name has no accessor here and goes
        // unchecked.
        EXPECT_EQ(decoder.message(), c.wantMsg);
      }
    }
  }
}

TEST(LogEvent, TerminalTextEscapesControlsButKeepsColours) {
  struct {
    const char* name;
    // A std::string rather than a C string, because one row holds a NUL byte and has to state its
    // length of 4.
    std::string message;
    std::string want;
  } cases[] = {
      {"plain text, tabs and backslashes", "a\tb \\n \xC3\xA9 \xC2\xA0",
       "a\tb \\n \xC3\xA9 \xC2\xA0"},
      {"colour sequences", "\x1b[1;32mok\x1b[0m \x1b[m",
       "\x1b[1;32mok\x1b[0m \x1b[m"},
      {"short escapes", "\a\b\n\v\f\r", "\\a\\b\\n\\v\\f\\r"},
      {"other C0 and DEL", std::string("\0\x01\x1f\x7f", 4),
       "\\x00\\x01\\x1f\\x7f"},
      {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9b", "\\u0080\\u0085\\u009b"},
      {"title and clipboard", "\x1b]0;t\x07\x1b]52;c;aGk=\x07",
       "\\x1b]0;t\\a\\x1b]52;c;aGk=\\a"},
      {"screen clearing and cursor moves", "\x1b[2J\x1b[H\x1b[1;2H",
       "\\x1b[2J\\x1b[H\\x1b[1;2H"},
      {"unfinished colour", "x\x1b[31", "x\\x1b[31"},
      {"lone ESC at the end", "x\x1b", "x\\x1b"},
      // Bidirectional controls reorder what follows on screen:
      // "x/\u202egpj.exe" would show as "x/exe.jpg".
      {"bidirectional controls",
       "x/\xE2\x80\xAEgpj.exe \xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD"
       "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "x/\\u202egpj.exe \\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068"
       "\\u2069"},
      {"their neighbours are text",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x82\xAC",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x82\xAC"},
      // A line that leaves colours or attributes set is followed by a reset,
      // so the next line shows as usual; one that resets them itself is
      // kept byte for byte.
      {"hidden text left set", "done\x1b[8m", "done\x1b[8m\x1b[0m"},
      {"colour left set", "\x1b[1;31mred", "\x1b[1;31mred\x1b[0m"},
      {"reset, then a background", "\x1b[0;41mx", "\x1b[0;41mx\x1b[0m"},
      {"set, then reset in the same sequence", "\x1b[31;0mx", "\x1b[31;0mx"},
      {"reset by empty parameters", "\x1b[31mx\x1b[;m", "\x1b[31mx\x1b[;m"},
      {"each attribute closed on its own",
       "\x1b[1m\x1b[3m\x1b[4m\x1b[7m\x1b[8m\x1b[9m\x1b[33m\x1b[44m"
       "x\x1b[22m\x1b[23m\x1b[24m\x1b[27m\x1b[28m\x1b[29m\x1b[39m\x1b[49m",
       "\x1b[1m\x1b[3m\x1b[4m\x1b[7m\x1b[8m\x1b[9m\x1b[33m\x1b[44m"
       "x\x1b[22m\x1b[23m\x1b[24m\x1b[27m\x1b[28m\x1b[29m\x1b[39m\x1b[49m"},
      {"one attribute still open", "\x1b[1;4mx\x1b[22m",
       "\x1b[1;4mx\x1b[22m\x1b[0m"},
      {"palette colour 0 is a colour", "\x1b[38;5;0mx", "\x1b[38;5;0mx\x1b[0m"},
      {"true colour black is a colour", "\x1b[48;2;0;0;0mx",
       "\x1b[48;2;0;0;0mx\x1b[0m"},
      {"true colour, then closed", "\x1b[38;2;9;9;9mx\x1b[39m",
       "\x1b[38;2;9;9;9mx\x1b[39m"},
  };
  for (const auto& c : cases) {
    // The text already present shows that the call appends and leaves earlier output alone.
    std::string out = "kept ";
    platform::text::appendForTerminal(out, c.message, logLineKeep());
    EXPECT_EQ(out, "kept " + c.want) << c.name;
  }
}

// Log lines and every other value shown on a terminal escape the same
// characters (colour sequences aside): controls and bidirectional controls.
TEST(LogEvent, TerminalTextEscapesWhatOtherValuesEscape) {
  // Starts at 1, as NUL has its row in the test above, and runs far enough to take in the C1
  // controls and the bidirectional controls up to U+2069.
  for (char32_t rune = 1; rune < 0x3000; ++rune) {
    if (rune == U'\t' || rune == 0x1B || (rune >= 0xD800 && rune <= 0xDFFF)) {
      continue; // kept in log lines; ESC starts colours
    }
    std::string text;
    platform::utf8::append(text, rune);
    std::string shown;
    platform::text::appendForTerminal(shown, text, logLineKeep());
    // The expected text comes from the other function instead of a list, so a character escaped by
    // only one of the two fails here.
    EXPECT_EQ(shown, platform::text::escapeControls(text))
        << "U+" << std::hex << static_cast<std::uint32_t>(rune);
  }
}

// A console that cannot show colours would print their sequences as text.
TEST(LogEvent, TerminalTextWithoutColoursEscapesThemToo) {
  std::string out;
  platform::text::appendForTerminal(out, "\x1b[1;32mok\x1b[0m\tdone\x1b[2J",
                                    logLineKeep(false));
  // The tab stays because logLineKeep sets it whatever is passed for colours.
  EXPECT_EQ(out, "\\x1b[1;32mok\\x1b[0m\tdone\\x1b[2J");
  std::string read;
  EventStreamReader reader(read, true, false);
  reader.feed("event: log\ndata: {\"t\":0,\"s\":\"stdout\","
              "\"m\":\"\\u001b[31mred\\u001b[0m\"}\n\n");
  // Searches for the indented line instead of comparing the whole output, so other text around it
  // does not matter.
  EXPECT_NE(read.find("  \\x1b[31mred\\x1b[0m\n"), std::string::npos) << read;
}

// Each input leaves the scanner at a different check. For the short escape, hex4 has the four
// bytes 12"} to look at, but from_chars stops after two digits, so the end pointer is not where it
// must be. For the repeated member, the bit for "m" is already set in `seen`.
TEST(LogEvent, ScannerLeavesUnusualEscapesToTheGeneralDecoder) {
  const char* declined[] = {
      R"({"m":"\ud800"})",            // lone high surrogate
      R"({"m":"\udc00"})",            // lone low surrogate
      R"({"m":"\ud800\u0041"})",      // high surrogate without its low half
      R"({"m":"\x"})",                // unknown escape
      R"({"m":"\u12"})",              // short escape
      R"({"m":"x","m":"y"})",         // repeated member
      "{\"m\":\"\xC0\xAF\"}",         // overlong form
      "{\"m\":\"\xED\xA0\x80\"}",     // encoded surrogate
      "{\"m\":\"\xF4\x90\x80\x80\"}", // beyond U+10FFFF
  };
  for (const char* data : declined) {
    LogEvent ev;
    // Only the refusal is checked: `ev` has no defined content after it, and what the general
    // decoder makes of these inputs is not asserted here.
    EXPECT_FALSE(detail::decodeLogEventFast(data, ev)) << data;
  }
}

} // namespace
} // namespace kmr::client
