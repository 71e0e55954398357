/*
 * Checks JSON writing and reading against exact expected bytes, event sequences, error words and
 * stop offsets. Most tests loop over a table of inputs and report the failing input. The writing
 * tests compare output text. The reading tests go through parseFirst, or drive a Scanner whose
 * events land in a small handler: Dump rebuilds compact text, EventLog records each event. Feeding
 * a text in pieces is judged by comparing its events and error with those of the whole text, so
 * the scanner must carry its state across feed() calls until finish() settles the end.
 */
#include "platform/text/json.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace kmr::platform::json {
namespace {

using namespace std::string_literals;

// One raw input and the full JSON string it must become. The surrounding quotes belong to `want`,
// which matters for the size check too.
struct Bytes {
  std::string in;
  std::string want;
};

TEST(JsonWrite, StringEscapes) {
  const std::vector<Bytes> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c/d)", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"caf\u00e9 \U0001F600 \u65e5", "\"caf\u00e9 \U0001F600 \u65e5\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x80z", R"("a\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // The text already in `out` must survive, since appendString adds to its end.
    std::string out = "prefix:";
    appendString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want)
        << "input " << ::testing::PrintToString(c.in);
    // A body's length is counted before it is written.
    EXPECT_EQ(stringSize(c.in), c.want.size())
        << "input " << ::testing::PrintToString(c.in);
  }
}

// The places where a separator is easily misplaced: "/c" follows a nested object that has just
// closed and needs a comma, while the first item after an opening bracket must have none. Empty
// containers and empty strings still count as items, so the next one gets its comma.
TEST(JsonWrite, WriterPlacesCommasAndColons) {
  std::string out;
  Writer w(out);
  w.beginObject()
      .key("files")
      .beginObject()
      .key("/a<b")
      .beginObject()
      .key("h")
      .string("abc")
      .key("s")
      .string("0")
      .endObject()
      .key("/c")
      .beginObject()
      .endObject()
      .endObject()
      .key("list")
      .beginArray()
      .string("x")
      .string("")
      .beginArray()
      .endArray()
      .beginObject()
      .endObject()
      .endArray()
      .key("none")
      .string("")
      .endObject();
  // The two raw literals join into one string. The "<" in the member name is escaped just as it
  // would be in a string value.
  EXPECT_EQ(out, R"({"files":{"/a\u003cb":{"h":"abc","s":"0"},"/c":{}},)"
                 R"("list":["x","",[],{}],"none":""})");
}

TEST(JsonWrite, WriterTopLevelArray) {
  std::string out;
  // The temporary Writer lives until the end of the whole chained expression, and the text stays
  // in `out`, which outlives it.
  Writer(out).beginArray().string("a").string("b").endArray();
  EXPECT_EQ(out, R"(["a","b"])");
}

TEST(JsonWrite, IndentedStringObject) {
  EXPECT_EQ(indentedStringObject(
                {{"api_url", "https://api.example"}, {"key", "k<&>\"1\""}}),
            "{\n  \"api_url\": \"https://api.example\",\n"
            "  \"key\": \"k\\u003c\\u0026\\u003e\\\"1\\\"\"\n}");
  EXPECT_EQ(indentedStringObject({{"only", ""}}), "{\n  \"only\": \"\"\n}");
  // With no entries there is no line break between the braces, and no form ends in a newline.
  EXPECT_EQ(indentedStringObject({}), "{}");
}

// A value written back as compact JSON text, strings unescaped but for
// quotes and backslashes, numbers as their literals.
class Dump final : public Events {
public:
  // Both the result and part of the state: separate() looks at its last character to place commas.
  std::string out;
  // Numbers, booleans and null arrive as their literal text and are copied unquoted. Returning
  // true lets the events go on.
  bool value(Kind kind, std::string_view text) override {
    separate();
    if (kind == Kind::string) {
      out += '"';
      for (char c : text) {
        if (c == '"' || c == '\\') {
          out += '\\';
        }
        out += c;
      }
      out += '"';
    } else {
      out += text;
    }
    return true;
  }
  bool beginObject() override { return open('{'); }
  bool beginArray() override { return open('['); }
  bool key(std::string_view name) override {
    separate();
    value(Kind::string, name);
    out += ':';
    // The next separate() uses this flag up, so the value follows its colon directly. For {"a":1}
    // the output grows as {, then "a", then the colon with the flag set, then 1 with no comma.
    afterKey_ = true;
    return true;
  }
  bool endObject() override { return close('}'); }
  bool endArray() override { return close(']'); }

private:
  // An array element needs a comma unless it comes first: in [1,2] the 1 sees '[' at the end of
  // `out`, and the 2 sees '1' and adds the comma. A string ends in its closing quote, so a bracket
  // inside its text isn't taken for an opening one.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!out.empty() && out.back() != '[' && out.back() != '{') {
      out += ',';
    }
  }
  bool open(char c) {
    separate();
    out += c;
    return true;
  }
  bool close(char c) {
    out += c;
    return true;
  }
  bool afterKey_ = false;
};

// Goes through the same Events interface as a scan, so a parsed document can be compared as text.
std::string dump(const Value& value) {
  Dump d;
  replay(value, d);
  return d.out;
}

// Either wantDump or wantError is checked, not both: a filled wantDump means the parse must
// succeed.
struct ParseCase {
  std::string text;
  std::string wantDump; // empty when the parse must fail
  std::string wantError;
};

TEST(JsonRead, ParseFirst) {
  // Input after the first value is ignored: in "123abc" the number is complete when 'a' arrives
  // and no container is open, so the scan is done. Blank input gives "EOF", as no value has begun;
  // a text cut inside a value or container gives "unexpected EOF". 18446744073709551615 is 2^64-1,
  // the largest unsigned 64-bit number, and must come back digit for digit.
  const std::vector<ParseCase> cases = {
      {R"({"a":1} trailing)", R"({"a":1})", ""},
      {R"([1,2]] {)", "[1,2]", ""},
      {"123abc", "123", ""},
      {R"("x" "y")", R"("x")", ""},
      {"  \n null", "null", ""},
      {"\"\xff\"", "\"\xef\xbf\xbd\"", ""},
      {"18446744073709551615", "18446744073709551615", ""},
      {"", "", "EOF"},
      {" \t\r\n ", "", "EOF"},
      {R"({"a":)", "", "unexpected EOF"},
      {R"("abc)", "", "unexpected EOF"},
      {"tr", "", "unexpected EOF"},
      {"[1,", "", "unexpected EOF"},
      {"-", "", "unexpected EOF"},
      {"x", "", "invalid character 'x' looking for beginning of value"},
      {"{1:2}", "",
       "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "",
       "invalid character '\"' after object key:value pair"},
      {"[1 2]", "", "invalid character '2' after array element"},
      {"tx", "", "invalid character 'x' in literal true (expecting 'r')"},
      {"nul1", "", "invalid character '1' in literal null (expecting 'l')"},
      {"{x}", "",
       "invalid character 'x' looking for beginning of object key string"},
      {"[}", "", "invalid character '}' looking for beginning of value"},
      {"[1,]", "", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "",
       "invalid character '}' looking for beginning of object key string"},
      {R"({"a":1])", "", "invalid character ']' after object key:value pair"},
      {"-x", "", "invalid character 'x' in numeric literal"},
      {R"("\q")", "", "invalid character 'q' in string escape code"},
      {"\"a\x01\"", "", R"(invalid character '\x01' in string literal)"},
  };
  for (const auto& c : cases) {
    auto got = parseFirst(c.text);
    // Empty can stand for failure because a parsed value dumps to at least one character; even an
    // empty string dumps as two quotes.
    if (c.wantDump.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.wantError) << c.text;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() isn't called
      // on a successful result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(dump(*got), c.wantDump) << c.text;
    }
  }
}

// Each syntax error names the offending byte, and what was expected where it
// stands; the scan stops at that byte (at the end of the text for EOF). A
// byte that starts no valid character is named as itself.
TEST(JsonRead, SyntaxErrorsNameTheOffendingByte) {
  struct Case {
    std::string text;
    // Counted in bytes from 0. Where the text ends too early it equals the text's length.
    std::size_t offset;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"x", 0, "invalid character 'x' looking for beginning of value"},
      {"{1:2}", 1,
       "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", 5, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", 7,
       "invalid character '\"' after object key:value pair"},
      {"[1 2]", 3, "invalid character '2' after array element"},
      {"tx", 1, "invalid character 'x' in literal true (expecting 'r')"},
      {"tru", 3, "unexpected EOF"},
      {"trUe", 2, "invalid character 'U' in literal true (expecting 'u')"},
      {"fals", 4, "unexpected EOF"},
      {"falsX", 4, "invalid character 'X' in literal false (expecting 'e')"},
      {"nx", 1, "invalid character 'x' in literal null (expecting 'u')"},
      {"nul1", 3, "invalid character '1' in literal null (expecting 'l')"},
      {"nulx", 3, "invalid character 'x' in literal null (expecting 'l')"},
      {"{x}", 1,
       "invalid character 'x' looking for beginning of object key string"},
      {"[}", 1, "invalid character '}' looking for beginning of value"},
      {"[1,]", 3, "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", 7,
       "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":1]", 6, "invalid character ']' after object key:value pair"},
      {"-x", 1, "invalid character 'x' in numeric literal"},
      {"-", 1, "unexpected EOF"},
      {"1.", 2, "unexpected EOF"},
      {"1.x", 2, "invalid character 'x' in numeric literal"},
      {"1e", 2, "unexpected EOF"},
      {"1ex", 2, "invalid character 'x' in numeric literal"},
      {"1e+", 3, "unexpected EOF"},
      {"1e+x", 3, "invalid character 'x' in numeric literal"},
      {"[01]", 2, "invalid character '1' after array element"},
      {"[-01]", 3, "invalid character '1' after array element"},
      {"\"\\q\"", 2, "invalid character 'q' in string escape code"},
      {"\"\\u12\"", 5,
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"\"\\u12x4\"", 5,
       "invalid character 'x' in \\u hexadecimal character escape"},
      {"\"\\uzzzz\"", 3,
       "invalid character 'z' in \\u hexadecimal character escape"},
      {"\"\\ud800\"", 7,
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"\"\\ud800\\u0041\"", 12,
       "invalid character '1' in \\u hexadecimal character escape"},
      {"\"\\udc00\"", 6,
       "invalid character '0' in \\u hexadecimal character escape"},
      {"\"\\ud800x\"", 7,
       "invalid character 'x' in \\u hexadecimal character escape"},
      {"\"\\ud800\\", 8, "unexpected EOF"},
      {"\"\\ud800\\u\"", 9,
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"\"\\ud800\\uZ", 9,
       "invalid character 'Z' in \\u hexadecimal character escape"},
      {"\"abc", 4, "unexpected EOF"},
      {"\"a\\", 3, "unexpected EOF"},
      {"\"\\u", 3, "unexpected EOF"},
      {"\"\\u1", 4, "unexpected EOF"},
      {"{", 1, "unexpected EOF"},
      {"{\"a\"", 4, "unexpected EOF"},
      {"{\"a\":", 5, "unexpected EOF"},
      {"{\"a\":1", 6, "unexpected EOF"},
      {"{\"a\":1,", 7, "unexpected EOF"},
      {"[", 1, "unexpected EOF"},
      {"[1", 2, "unexpected EOF"},
      {"[1,", 3, "unexpected EOF"},
      {"]", 0, "invalid character ']' looking for beginning of value"},
      {"}", 0, "invalid character '}' looking for beginning of value"},
      {":", 0, "invalid character ':' looking for beginning of value"},
      {",", 0, "invalid character ',' looking for beginning of value"},
      {"\"", 1, "unexpected EOF"},
      {"{\"a\":}", 5, "invalid character '}' looking for beginning of value"},
      {"{,}", 1,
       "invalid character ',' looking for beginning of object key string"},
      {"[,1]", 1, "invalid character ',' looking for beginning of value"},
      {"{\"a\"::1}", 5, "invalid character ':' looking for beginning of value"},
      {"{\"a\",1}", 4, "invalid character ',' after object key"},
      {" [ tr", 5, "unexpected EOF"},
      {"{\"\x01\":1}", 2, "invalid character '\\x01' in string literal"},
      {"\"a\x01\"", 2, "invalid character '\\x01' in string literal"},
      {"[1,\xff]", 3, "invalid character 'ÿ' looking for beginning of value"},
      {"\xff", 0, "invalid character 'ÿ' looking for beginning of value"},
      {"\xc3\xa9", 0, "invalid character 'Ã' looking for beginning of value"},
      {"[\xe2\x82\xac]", 1,
       "invalid character 'â' looking for beginning of value"},
      {"'a'", 0, "invalid character '\\'' looking for beginning of value"},
      {"[\"a\",'b']", 5,
       "invalid character '\\'' looking for beginning of value"},
      {"[.5]", 1, "invalid character '.' looking for beginning of value"},
      {"[+1]", 1, "invalid character '+' looking for beginning of value"},
      {"[1.2.3]", 4, "invalid character '.' after array element"},
      {"[1e5e5]", 4, "invalid character 'e' after array element"},
      {"[--1]", 2, "invalid character '-' in numeric literal"},
      {"[-]", 2, "invalid character ']' in numeric literal"},
      {"[tru]", 4, "invalid character ']' in literal true (expecting 'e')"},
      {"[nulll]", 5, "invalid character 'l' after array element"},
      {"[true false]", 6, "invalid character 'f' after array element"},
      {"{\"a\":tr}", 7,
       "invalid character '}' in literal true (expecting 'u')"},
      {"{\"a\":nul", 8, "unexpected EOF"},
  };
  // Each handler returns true, so the scan can't end through a handler's stop, which finish()
  // would report as success.
  class Ignore final : public Events {
  public:
    bool value(Kind, std::string_view) override { return true; }
    bool beginObject() override { return true; }
    bool key(std::string_view) override { return true; }
    bool endObject() override { return true; }
    bool beginArray() override { return true; }
    bool endArray() override { return true; }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Ignore ignore;
    Scanner scanner(ignore);
    // The result isn't needed here: finish() returns an error met during feeding, and finds the
    // one for a text that ends too early.
    scanner.feed(c.text);
    auto status = scanner.finish();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(scanner.offset(), c.offset);
    // parseFirst must report the same words as the bare scanner for the same text.
    auto document = parseFirst(c.text);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message(), c.error);
  }
}

// The first value is read, and the scan stops right after it.
TEST(JsonRead, ScanStopsAfterTheFirstValue) {
  // The offset is just past the value, not past the byte that ended it: in " 12 3" the number
  // covers offsets 1 and 2, so the scan stops at 3.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"{} x", 2},     {"[1]]", 3},   {" 12 3", 3}, {"12", 2},
      {"-0.5e+3,", 7}, {"\"a\"b", 3}, {"true1", 4}, {"null", 4},
  };
  for (const auto& [text, offset] : cases) {
    Dump d;
    Scanner scanner(d);
    // feed() may return true only when nothing follows the value. "12" is such a case: more digits
    // could still come, so finish() completes the number. "null" is over at its last letter, and
    // feed() already returns false.
    EXPECT_FALSE(scanner.feed(text) && text.size() > offset) << text;
    EXPECT_TRUE(scanner.finish()) << text;
    EXPECT_EQ(scanner.offset(), offset) << text;
  }
}

TEST(JsonRead, MemberMatchesByCaseExactFirst) {
  // Matching by case must reach beyond ASCII: c3 89 is É, c5 bf is the long s that folds to s, and
  // e2 84 aa is the Kelvin sign that folds to k. The e of "key" is written \x65 because a hex
  // escape takes in every hex digit after it, and a plain e would become part of \xaa.
  auto doc = parseFirst(R"({"Name":"upper","name":"exact","URL":"u",)"
                        "\"\xc3\x89T\xc3\x89\":\"summer\","
                        "\"\xc5\xbfhort_id\":\"long-s\","
                        "\"\xe2\x84\xaa\x65y\":\"kelvin\"}");
  ASSERT_TRUE(doc);
  struct Case {
    std::string name;
    const char* want; // nullptr: no member
  };
  const std::vector<Case> cases = {
      {"name", "exact"},      {"Name", "upper"},
      {"NAME", "exact"}, // no exact match: the later case-insensitive one
      {"url", "u"},           {"\xc3\xa9t\xc3\xa9", "summer"},
      {"short_ID", "long-s"}, {"KEY", "kelvin"},
      {"nam", nullptr},       {"names", nullptr},
  };
  for (const auto& c : cases) {
    const Value* got = member(*doc, c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(text(*got), c.want) << c.name;
    }
  }
  // Asking a value that is no object for a member gives nullptr.
  EXPECT_EQ(member(*parseFirst("[1]"), "name"), nullptr);
}

// One document, read for its integer member "n".
struct IntCase {
  std::string text;
  std::int64_t want;     // the field afterwards
  std::string wantError; // empty: success
};

TEST(JsonRead, IntegerField) {
  // Differs from every number in the table, so a field still holding it was left unwritten.
  constexpr std::int64_t kPrior = 99;
  // The range is that of a signed 64-bit integer: 9223372036854775807 is 2^63-1 and fits, one more
  // is refused. 1.0 and 1e2 are refused though their values are whole. A null member, a missing
  // member and a null document succeed without touching the field. When the document itself has
  // the wrong type, the message names the type "thing" and no field.
  const std::vector<IntCase> cases = {
      {R"({"n":42})", 42, ""},
      {R"({"N":-7})", -7, ""},
      {R"({"n":0})", 0, ""},
      {R"({"n":null})", kPrior, ""},
      {R"({"other":1})", kPrior, ""},
      {"null", kPrior, ""},
      {R"({"n":9223372036854775807})", std::numeric_limits<std::int64_t>::max(),
       ""},
      {R"({"n":-9223372036854775808})",
       std::numeric_limits<std::int64_t>::min(), ""},
      {R"({"n":9223372036854775808})", kPrior,
       R"(json: cannot unmarshal number 9223372036854775808 into field "thing.n" of type int64)"},
      {R"({"n":-9223372036854775809})", kPrior,
       "json: cannot unmarshal number"},
      {R"({"n":1.5})", kPrior,
       R"(json: cannot unmarshal number 1.5 into field "thing.n" of type int64)"},
      {R"({"n":1.0})", kPrior, "json: cannot unmarshal number"},
      {R"({"n":1e2})", kPrior, "json: cannot unmarshal number"},
      {R"({"n":"5"})", kPrior,
       R"(json: cannot unmarshal string into field "thing.n" of type int64)"},
      {R"({"n":true})", kPrior, "json: cannot unmarshal bool"},
      {R"({"n":[1]})", kPrior, "json: cannot unmarshal array"},
      {"[1]", kPrior, "json: cannot unmarshal array into value of type thing"},
  };
  for (const auto& c : cases) {
    auto doc = parseFirst(c.text);
    ASSERT_TRUE(doc) << c.text;
    std::int64_t field = kPrior;
    auto status = ObjectReader(*doc, "thing").integer("n", field);
    EXPECT_EQ(field, c.want) << c.text;
    if (c.wantError.empty()) {
      EXPECT_TRUE(status) << c.text << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.text;
      // rfind from position 0 can match only at the start, so this is a prefix test and a table
      // entry may give just the beginning of a long message.
      EXPECT_EQ(status.error().message().rfind(c.wantError, 0), 0u)
          << c.text << ": " << status.error().message();
    }
  }
}

// As IntCase, but wantError must equal the whole message.
struct StringCase {
  std::string text;
  std::string want;
  std::string wantError;
};

TEST(JsonRead, StringField) {
  // An empty string is a value and replaces the prior text, while null leaves it. With both "S"
  // and "s" present the exact name wins. The message says just "number" here, without the literal
  // that the integer field's message carries.
  const std::vector<StringCase> cases = {
      {R"({"s":"v"})", "v", ""},
      {R"({"S":"upper"})", "upper", ""},
      {R"({"S":"upper","s":"exact"})", "exact", ""},
      {R"({"s":""})", "", ""},
      {R"({"s":null})", "prior", ""},
      {"{}", "prior", ""},
      {R"({"s":5})", "prior",
       R"(json: cannot unmarshal number into field "thing.s" of type string)"},
      {R"({"s":{}})", "prior",
       R"(json: cannot unmarshal object into field "thing.s" of type string)"},
      {R"({"s":false})", "prior",
       R"(json: cannot unmarshal bool into field "thing.s" of type string)"},
      {R"("text")", "prior",
       "json: cannot unmarshal string into value of type thing"},
  };
  for (const auto& c : cases) {
    auto doc = parseFirst(c.text);
    ASSERT_TRUE(doc) << c.text;
    std::string field = "prior";
    auto status = ObjectReader(*doc, "thing").string("s", field);
    EXPECT_EQ(field, c.want) << c.text;
    if (c.wantError.empty()) {
      EXPECT_TRUE(status) << c.text;
    } else {
      ASSERT_FALSE(status) << c.text;
      EXPECT_EQ(status.error().message(), c.wantError) << c.text;
    }
  }
}

// `want` is the whole list after the read, whether it succeeded or not.
struct StringsCase {
  std::string text;
  std::vector<std::string> want;
  std::string wantError;
};

TEST(JsonRead, StringsField) {
  const std::vector<std::string> prior = {"old"};
  // A null element becomes an empty string, but a null member keeps the old list, and [] empties
  // it. When a later element fails, as in ["a",1], the list must still be the old one, not half
  // filled. The message tells the two failures apart: type []string for the member, string for an
  // element.
  const std::vector<StringsCase> cases = {
      {R"({"m":["a","b"]})", {"a", "b"}, ""},
      {R"({"m":[]})", {}, ""},
      {R"({"m":["a",null]})", {"a", ""}, ""},
      {R"({"m":null})", prior, ""},
      {R"({"m":"a"})", prior,
       R"(json: cannot unmarshal string into field "thing.m" of type []string)"},
      {R"({"m":["a",1]})", prior,
       R"(json: cannot unmarshal number into field "thing.m" of type string)"},
  };
  for (const auto& c : cases) {
    auto doc = parseFirst(c.text);
    ASSERT_TRUE(doc) << c.text;
    std::vector<std::string> field = prior;
    auto status = ObjectReader(*doc, "thing").strings("m", field);
    EXPECT_EQ(field, c.want) << c.text;
    if (c.wantError.empty()) {
      EXPECT_TRUE(status) << c.text;
    } else {
      ASSERT_FALSE(status) << c.text;
      EXPECT_EQ(status.error().message(), c.wantError) << c.text;
    }
  }
}

TEST(JsonRead, NestedValueAndCheck) {
  auto doc = parseFirst(R"({"Files":{"/a":{"h":"x"}},"gone":null})");
  ASSERT_TRUE(doc);
  ObjectReader reader(*doc, "thing");
  EXPECT_TRUE(reader.check());
  // Found although the document spells it "Files", as value() matches names by case-insensitive
  // comparison too.
  const Value* files = reader.value("files");
  ASSERT_NE(files, nullptr);
  EXPECT_TRUE(isObject(*files));
  // A null member and an absent one look the same to the caller.
  EXPECT_EQ(reader.value("gone"), nullptr);
  EXPECT_EQ(reader.value("absent"), nullptr);

  EXPECT_FALSE(ObjectReader(*parseFirst("3"), "thing").check());
  // A default-built Document passes the check, unlike the number above.
  EXPECT_TRUE(ObjectReader(Document(), "thing").check());
}

TEST(JsonRead, WrittenTextReadsBack) {
  // Mixes characters the writer escapes with one it copies raw. The space after \x01 matters:
  // without it the c of "caf" would be read as another hex digit of the escape.
  const std::string tricky = "<&>\u2028\"\\\n\x01 caf\u00e9";
  std::string out;
  Writer(out).beginObject().key("k").string(tricky).endObject();
  auto doc = parseFirst(out);
  ASSERT_TRUE(doc) << out;
  std::string back;
  ASSERT_TRUE(ObjectReader(*doc, "thing").string("k", back));
  EXPECT_EQ(back, tricky);
}

} // namespace
} // namespace kmr::platform::json

namespace kmr::platform::json {
namespace {

// `count` copies of `item` joined by commas between `open` and `close`.
std::string repeated(std::string_view open, std::string_view item,
                     std::string_view close, std::size_t count) {
  std::string text(open);
  // Counts a comma for each item, one more than is written: three "{}" in brackets reserve 11
  // bytes for a text of 10. The texts here run to millions of bytes, so this saves repeated
  // growth.
  text.reserve(open.size() + count * (item.size() + 1) + close.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      text += ',';
    }
    text += item;
  }
  text += close;
  return text;
}

TEST(JsonRead, DocumentsOfTinyValuesAreRefusedRealOnesRead) {
  const std::string hash(64, 'a');
  struct Case {
    std::string name;
    std::string text;
    bool fits;
  };
  // Refusal depends on what the text holds, not on its length alone: the nested arrays take
  // 3,800,000 bytes and are refused, while the hashes take 4,020,013 bytes and are read. The
  // refused texts are well formed, so the error can't be a syntax error.
  const std::vector<Case> cases = {
      {"empty objects", repeated("[", "{}", "]", 1'600'000), false},
      {"empty strings", repeated("[", "\"\"", "]", 1'900'000), false},
      {"nested arrays",
       std::string(1'900'000, '[') + std::string(1'900'000, ']'), false},
      {"4 MiB of hashes",
       repeated(R"({"missing":[)", '"' + hash + '"', "]}", 60'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseFirst(c.text);
    if (c.fits) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "json: value too large to decode");
    }
  }
}

// Every event of a parse as one text, for comparing two parses; it stops
// the parse at event `stopAt` (0: never).
class EventLog final : public Events {
public:
  explicit EventLog(std::size_t stopAt = 0) : stopAt_(stopAt) {}
  std::string log;
  // Events seen so far, including the one that stopped the parse.
  std::size_t count = 0;

  bool value(Kind kind, std::string_view text) override {
    return add("v:" + std::string(kindName(kind)) + ":" + std::string(text));
  }
  bool beginObject() override { return add("{"); }
  bool key(std::string_view name) override {
    return add("k:" + std::string(name));
  }
  bool endObject() override { return add("}"); }
  bool beginArray() override { return add("["); }
  bool endArray() override { return add("]"); }

private:
  bool add(const std::string& event) {
    log += event;
    log += '|';
    ++count;
    // The stopping event is logged before the answer is given: with stopAt 10 the tenth event is
    // in the log, then 10 < 10 is false and the scan ends.
    return stopAt_ == 0 || count < stopAt_;
  }
  std::size_t stopAt_;
};

// What a parse gave: its events and its error ("" for none).
struct Parsed {
  std::string events;
  std::string error;
  // Compares both members, so two parses with the same events but different errors are unequal.
  // EXPECT_EQ relies on it.
  bool operator==(const Parsed&) const = default;
};

// Events that came before a syntax error stay in the result. A parse stopped by the handler has an
// empty error, since finish() reports it as success.
Parsed parsedWhole(std::string_view text, std::size_t stopAt = 0) {
  EventLog log(stopAt);
  auto status = parseEvents(text, log);
  return {log.log, status ? "" : status.error().message()};
}

// The text fed in pieces cut at `cuts` (ascending positions).
Parsed parsedFed(std::string_view text, const std::vector<std::size_t>& cuts,
                 std::size_t stopAt = 0) {
  // Declared before the scanner, which keeps a reference to it.
  EventLog log(stopAt);
  // Outlives the inner block, so the error message is read after the scanner is gone.
  Status status;
  {
    Scanner feed(log);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      // The result is ignored on purpose: a scanner that has ended takes nothing from later
      // pieces, so its events and error stay as they were. Cuts must not exceed the text's size,
      // or substr throws.
      feed.feed(text.substr(from, cut - from));
      from = cut;
    }
    feed.feed(text.substr(from));
    status = feed.finish();
  }
  return {log.log, status ? "" : status.error().message()};
}

// Cuts fall strictly inside the text: size 7 with n 3 gives 3 and 6, size 6 gives only 3. n must
// be at least 1, as the loop steps by it.
std::vector<std::size_t> everyNth(std::size_t size, std::size_t n) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = n; at < size; at += n) {
    cuts.push_back(at);
  }
  return cuts;
}

// A text fed in pieces reads as the whole text does, however it is cut:
// the same events, the same syntax error, and the same U+FFFD for bytes
// that are no UTF-8, also when a character is cut between two pieces.
TEST(JsonRead, FedInPiecesReadsAsTheWholeText) {
  const std::vector<std::string> texts = {
      R"({"a":[1,"x",null,true,{"b":"c"}],"d":{}} trailing)",
      "  \n null",
      "123abc",
      "",
      " \t\r\n ",
      R"({"a":)",
      "[1,",
      "x",
      R"({"a":1 "b":2})",
      "[1 2]",
      "nul1",
      "tx",
      "-x",
      R"("\q")",
      "\"a\x01\"",
      R"(["\u00e9\ud83d\ude00"])",
      // A character cut between pieces, valid or not, inside strings.
      "[\"a\xe2\x82\xac b\xf0\x9f\x98\x80 c\xc3\xa9\"]",
      "[\"\xe2\x82 \xf0\x9f\x98 \xed\xa0\x80 \xc0\xaf "
      "\xff\xfe\xf4\x90\x80\x80\"]",
      "{\"k\xe2\x82\":\"v\xf0\x9f\"}",
      // Cut at the end of the text, and bytes that are no UTF-8 outside
      // strings.
      "[\"abc\xe2\x82",
      "[\"abc\"]\xe2\x82",
      "[\xe2\x82\xac]",
      "[1,\xff]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const Parsed whole = parsedWhole(text);
    EXPECT_EQ(parsedFed(text, {}), whole);
    // With pieces of one byte, each multi-byte character is cut after every byte, so the carried
    // bytes must pass through several feeds.
    for (std::size_t n : {1, 2, 3, 5}) {
      EXPECT_EQ(parsedFed(text, everyNth(text.size(), n)), whole) << n;
    }
    // Cuts at 0 and at the full size add an empty first or last piece, which must change nothing.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(parsedFed(text, {cut}), whole) << cut;
    }
  }
  // The cuts at 3 and 4 split the character after each of its first two bytes. Here the text ends
  // while those bytes are still carried, and the open string decides the error.
  EXPECT_EQ(parsedFed("[\"\xe2\x82", {3, 4}).error, "unexpected EOF");
  EXPECT_EQ(parsedFed("[\"\xe2\x82\xac\"]", {3, 4}).events,
            "[|v:string:\xe2\x82\xac|]|");
  // The carried e2 82 is followed by a quote, so it can't become a character: each byte turns into
  // its own U+FFFD and the quote still closes the string.
  EXPECT_EQ(parsedFed("[\"\xe2\x82\" ]", {3, 4}).events,
            "[|v:string:\xef\xbf\xbd\xef\xbf\xbd|]|");
}

// A text of many MiB, fed in the pieces a transfer hands over, reads as the
// whole text, an error near the end included. A scan that ends early tells
// the feeder so, and a scanner dropped halfway keeps what it read.
TEST(JsonRead, LongTextFedInPieces) {
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) {
    // Every thousandth string holds a byte that is no UTF-8, so replacement is exercised
    // throughout the text.
    text += i % 1000 == 0 ? "\"bad \xff\"," : "\"0123456789abcdef\",";
  }
  // Must be built before `text` gets its valid ending on the next line. The missing comma puts the
  // error at the 2, in the last piece.
  const std::string broken = text + "1 2]";
  text += "1]";
  const auto pieces = everyNth(text.size(), 16384);
  EXPECT_EQ(parsedFed(text, pieces), parsedWhole(text));
  const Parsed whole = parsedWhole(broken);
  EXPECT_EQ(whole.error, "invalid character '2' after array element");
  EXPECT_EQ(parsedFed(broken, everyNth(broken.size(), 16384)), whole);
  // Stopping at the tenth event must give the same log however the text arrives, although the
  // later pieces are still offered.
  EXPECT_EQ(parsedFed(text, pieces, 10), parsedWhole(text, 10));

  EventLog log(10);
  Scanner feed(log);
  bool refused = false;
  // Ends at the first refusal. The opening bracket and nine short strings make the ten events, so
  // the first piece is already refused.
  for (std::size_t from = 0; from < text.size() && !refused; from += 16384) {
    refused = !feed.feed(std::string_view(text).substr(from, 16384));
  }
  EXPECT_TRUE(refused);
  // A stop asked for by the handler isn't an error.
  EXPECT_TRUE(feed.finish());
  EXPECT_EQ(log.count, 10u);

  EventLog dropped;
  {
    // Destroyed at the end of the block without finish(). The log belongs to the caller, so the
    // events already delivered remain; half the text holds far more than the 1000 checked for.
    Scanner half(dropped);
    half.feed(std::string_view(text).substr(0, text.size() / 2));
  }
  EXPECT_GT(dropped.count, 1000u);
}

} // namespace
} // namespace kmr::platform::json
