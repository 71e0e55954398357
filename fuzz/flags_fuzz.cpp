// The flag parser and its integer literals. A second reader of the literal
// syntax, written here with 128-bit arithmetic, decides what must be
// accepted; the parser may never accept a value outside the signed 64-bit
// range nor a value the literal does not spell. The whole parser is then run
// over fuzzed words and must either fail with one message line and the
// listing, or hand back a tail of the words as positional arguments.
#include "cli/flags.h"
#include "reference.h"

#include <algorithm>
#include <optional>
#include <sstream>

namespace {

using kmr::fuzz::check;

struct RefLiteral {
  bool valid = false;     // the syntax is right
  bool inRange = false;   // and the value fits in int64
  std::int64_t value = 0; // when both hold
};

int digitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') {
    return lower - 'a' + 10;
  }
  return -1;
}

// Digits of `base` with single underscores between them; `leadingUnderscore`
// allows one underscore before the first digit (right after a base prefix).
bool digitRun(std::string_view digits, int base, bool leadingUnderscore) {
  if (!digits.empty() && digits.front() == '_' && leadingUnderscore) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '_' || digits.back() == '_' ||
      digits.find("__") != std::string_view::npos) {
    return false;
  }
  for (const char c : digits) {
    const int d = digitValue(c);
    if (c != '_' && (d < 0 || d >= base)) {
      return false;
    }
  }
  return true;
}

RefLiteral referenceLiteral(std::string_view text) {
  RefLiteral out;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = text;
  bool afterPrefix = false;
  if (text.size() >= 3 && text[0] == '0') {
    const char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      digits = text.substr(2);
      afterPrefix = true;
    }
  }
  if (!afterPrefix && text.size() >= 2 && text[0] == '0') {
    base = 8; // the leading zero is itself an octal digit
  }
  if (!digitRun(digits, base, afterPrefix)) {
    return out;
  }
  out.valid = true;
  unsigned __int128 magnitude = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
  for (const char c : digits) {
    if (c == '_') {
      continue;
    }
    magnitude = magnitude * static_cast<unsigned>(base) +
                static_cast<unsigned>(digitValue(c));
    if (magnitude > cap) {
      magnitude = cap + 1; // stays out of range however long it goes on
    }
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (negative ? magnitude > limit : magnitude >= limit) {
    return out;
  }
  out.inRange = true;
  const __int128 signedValue = negative ? -static_cast<__int128>(magnitude)
                                        : static_cast<__int128>(magnitude);
  out.value = static_cast<std::int64_t>(signedValue);
  return out;
}

void checkLiteral(std::string_view text) {
  const auto got = kmr::cli::parseIntLiteral(text);
  const RefLiteral want = referenceLiteral(text);
  if (got) {
    check(want.valid && want.inRange && *got == want.value,
          "an accepted literal is in range and has its value", text);
    return;
  }
  const std::string& message = got.error().message();
  check(!(want.valid && want.inRange), "a good literal is accepted", text);
  check(message == "parse error" || message == "value out of range",
        "literal errors are parse or range errors", message);
  if (want.valid) {
    check(message == "value out of range",
          "a well-formed literal past int64 is a range error", text);
  }
}

// Whether `value` is what the parser may have stored for flag "n": its
// default, or the literal of some occurrence in `words` read by the
// reference.
bool plausibleNumber(const kmr::cli::Args& words, std::int64_t value) {
  if (value == 7) {
    return true;
  }
  const auto matches = [&](std::string_view literal) {
    const RefLiteral r = referenceLiteral(literal);
    return r.valid && r.inRange && r.value == value;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    w.remove_prefix(std::min<std::size_t>(w.find_first_not_of('-'), w.size()));
    if (w.starts_with("n=") && matches(w.substr(2))) {
      return true;
    }
    if (w == "n" && i + 1 < words.size() && matches(words[i + 1])) {
      return true;
    }
  }
  return false;
}

void checkFlagSet(std::string_view input) {
  kmr::cli::Args words;
  for (const auto piece : kmr::fuzz::split(input, '\0')) {
    words.emplace_back(piece);
  }
  std::string name;
  std::int64_t number = 0;
  bool on = false;
  std::ostringstream output;
  const kmr::cli::FlagSet flags(
      "fuzz", kmr::cli::FlagErrorMode::ReturnError,
      {kmr::cli::textFlag("name", &name, "", "a text"),
       kmr::cli::intFlag("n", &number, 7, "a number"),
       kmr::cli::switchFlag("v", &on, false, "a switch")},
      output);
  const auto rest = flags.parse(words);
  if (!rest) {
    const std::string& message = rest.error().message();
    // The message quotes the word it is about, which may hold a line feed.
    const bool typedLineFeed = input.find('\n') != std::string_view::npos;
    check(!message.empty() &&
              (typedLineFeed || message.find('\n') == std::string::npos),
          "a flag error is one line", message);
    check(output.str().find("Usage of fuzz:\n") != std::string::npos,
          "a flag error prints the listing", output.str());
    return;
  }
  check(rest->size() <= words.size(), "positional arguments are a tail");
  const std::size_t start = words.size() - rest->size();
  const bool tail = std::equal(rest->begin(), rest->end(),
                               words.begin() + static_cast<long>(start));
  check(tail, "positional arguments are the last words");
  if (start > 0 && words[start - 1] != "--") {
    // Parsing stopped at words[start] itself.
    check(start == words.size() || words[start].size() < 2 ||
              words[start][0] != '-' || words[start] == "--",
          "parsing stops only at a non-flag word", words[start]);
  }
  check(plausibleNumber(words, number), "the number flag holds a given value",
        std::to_string(number));
  check(output.str().empty(), "a clean parse prints nothing", output.str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input = kmr::fuzz::bytes(data, size);
  checkLiteral(input);
  for (const auto word : kmr::fuzz::split(input, '\0')) {
    checkLiteral(word);
  }
  checkFlagSet(input);
  return 0;
}
