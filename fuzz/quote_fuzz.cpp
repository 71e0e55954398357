// Quoting for messages ("%q"): the quoted text must read back, through an
// unquoter written here by the usual rules for double-quoted literals, as
// exactly the bytes that went in, and must itself be printable UTF-8.
#include "platform/text/text.h"
#include "reference.h"

#include <optional>

namespace {

using kmr::fuzz::check;

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// `count` hex digits at `at`, or nothing.
std::optional<char32_t> hexDigits(std::string_view s, std::size_t at,
                                  std::size_t count) {
  if (at + count > s.size()) {
    return std::nullopt;
  }
  char32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = hexValue(s[at + i]);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// A double-quoted literal back to its bytes: \a \b \f \n \r \t \v \\ \",
// \xNN and \NNN (octal) as one byte, \uNNNN and \UNNNNNNNN as a character
// (no surrogates, at most U+10FFFF). Raw bytes must be valid UTF-8, and
// neither a bare quote nor a line feed may appear inside.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
    return std::nullopt;
  }
  const std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    const char c = s[at];
    if (c == '"' || c == '\n') {
      return std::nullopt;
    }
    if (c != '\\') {
      const auto r = kmr::fuzz::decodeRune(s, at);
      if (!r.valid) {
        return std::nullopt;
      }
      out.append(s.substr(at, r.width));
      at += r.width;
      continue;
    }
    if (++at >= s.size()) {
      return std::nullopt;
    }
    const char e = s[at++];
    switch (e) {
    case 'a':
      out.push_back('\a');
      continue;
    case 'b':
      out.push_back('\b');
      continue;
    case 'f':
      out.push_back('\f');
      continue;
    case 'n':
      out.push_back('\n');
      continue;
    case 'r':
      out.push_back('\r');
      continue;
    case 't':
      out.push_back('\t');
      continue;
    case 'v':
      out.push_back('\v');
      continue;
    case '\\':
      out.push_back('\\');
      continue;
    case '"':
      out.push_back('"');
      continue;
    default:
      break;
    }
    if (e == 'x') {
      const auto v = hexDigits(s, at, 2);
      if (!v) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(*v));
      at += 2;
    } else if (e >= '0' && e <= '7') {
      if (at + 2 > s.size()) {
        return std::nullopt;
      }
      unsigned v = static_cast<unsigned>(e - '0');
      for (std::size_t i = 0; i < 2; ++i) {
        const char d = s[at + i];
        if (d < '0' || d > '7') {
          return std::nullopt;
        }
        v = v * 8 + static_cast<unsigned>(d - '0');
      }
      if (v > 255) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(v));
      at += 2;
    } else if (e == 'u' || e == 'U') {
      const std::size_t n = e == 'u' ? 4 : 8;
      const auto v = hexDigits(s, at, n);
      if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) {
        return std::nullopt;
      }
      kmr::fuzz::appendRune(out, *v);
      at += n;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The unquoter is the yardstick, so it is checked once on known answers.
void checkUnquoter() {
  struct Case {
    std::string_view quoted;
    std::optional<std::string_view> bytes;
  };
  const Case cases[] = {
      {R"("a\tb")", "a\tb"},
      {R"("\x41\u00e9\U0001f600")", "A\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\xff\101\"")", "\xFF"
                          "A\""},
      {R"("\ud800")", std::nullopt},
      {R"("a"b")", std::nullopt},
      {R"("\q")", std::nullopt},
      {"\"\xFF\"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = unquote(c.quoted);
    check(got.has_value() == c.bytes.has_value() && (!got || *got == *c.bytes),
          "the test's own unquoter", c.quoted);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  checkUnquoter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input = kmr::fuzz::bytes(data, size);
  const std::string quoted = kmr::platform::text::quote(input);
  check(kmr::fuzz::validUtf8(quoted), "quoted text is valid UTF-8", quoted);
  for (const char c : quoted) {
    const auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 && u != 0x7F, "quoted text has no control bytes", quoted);
  }
  const auto back = unquote(quoted);
  check(back.has_value(), "quoted text unquotes", quoted);
  check(*back == input, "quoting round-trips", quoted);
  return 0;
}
