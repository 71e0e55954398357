/*
 * Binds named flags to variables of the caller and fills these from a command's words. Building a
 * FlagSet stores the defaults in the targets; parse() then walks the words from left to right,
 * overwrites targets as flags appear and returns the words from the first one that is not a flag.
 * The targets are plain pointers, so the variables must live as long as the set is used. A fault
 * is printed with the usage listing at once and also returned as an error; flags stored before the
 * fault keep their new values.
 */
#include "cli/flags.h"

#include "platform/system/std_streams.h"
#include "platform/text/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

namespace kmr::cli {

namespace {

// Ends up as the last part of a longer message, such as: invalid value "x" for flag -n: parse
// error.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Keeps malformed text apart from a number that is too large, since the two are reported in
// different words.
enum class NumberFault { None, Syntax, Range };

// ASCII letters to lower case; other bytes never land in a-z.
char lowerLetter(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may stand only between digits, or between a base prefix and
// a digit.
bool underscoresAllowed(std::string_view s) {
  // Each underscore needs '0' here. So "1_000" and "0x_1f" pass, while "_1" fails at the start
  // state, "1__2" at the second underscore and "12_" at the final check.
  char saw = '^'; // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerLetter(s[1]) == 'b' || lowerLetter(s[1]) == 'o' ||
       lowerLetter(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets an underscore follow it directly.
    saw = '0';
    hex = lowerLetter(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') ||
        (hex && lowerLetter(c) >= 'a' && lowerLetter(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned literal with its base taken from the prefix.
// Overflow is reported as soon as it happens, before any later bad digit.
NumberFault parseMagnitude(std::string_view s, std::uint64_t& out) {
  // Reached for an empty value and also for a lone sign, which parseIntLiteral has already
  // removed.
  if (s.empty()) {
    return NumberFault::Syntax;
  }
  // Kept because s loses its prefix below, and the underscore rule has to see it: "0x_1" is
  // allowed, "_1" is not.
  const std::string_view whole = s;
  unsigned base = 10;
  // A leading zero alone means octal: "017" and "0o17" are both 15, and "08" is a syntax error. A
  // prefix needs at least one character after it; a bare "0x" is read as octal and fails at the
  // 'x'. A single "0" leaves no digits and gives 0.
  if (s[0] == '0') {
    const char prefix = s.size() >= 3 ? lowerLetter(s[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'x' ? 16 : 8;
    s.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with the base no longer fits. For base 10 it is
  // 1844674407370955162: one less, times ten, is 18446744073709551610 and still fits in 64 bits.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit = 0;
    // Skipped for now; the placement is judged after the loop, so a bad digit or an overflow is
    // reported first.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lowerLetter(c) >= 'a' && lowerLetter(c) <= 'z') {
      // Letters up to z become 10 to 35 whatever the base; the comparison below rejects those that
      // are too large for it.
      digit = static_cast<unsigned>(lowerLetter(c) - 'a' + 10);
    } else {
      return NumberFault::Syntax;
    }
    if (digit >= base) {
      return NumberFault::Syntax;
    }
    if (n >= cutoff) {
      return NumberFault::Range;
    }
    n *= base;
    const std::uint64_t next = n + digit;
    // The product fits, but the digit may still wrap the sum. After 18446744073709551610 a 5 gives
    // the maximum, while a 6 wraps to 0 and is caught here.
    if (next < n) {
      return NumberFault::Range;
    }
    n = next;
  }
  if (underscores && !underscoresAllowed(whole)) {
    return NumberFault::Syntax;
  }
  // Written on success alone; on a fault the caller's variable is left as it was.
  out = n;
  return NumberFault::None;
}

// The numbers follow the order of the alternatives in the target variant and must change with it.
// The words start with a space because listing() puts them right after the name; a switch gets
// none, as it takes no separate value.
const char* kindWord(const Flag& flag) {
  switch (flag.target.index()) {
  case 0:
    return " string";
  case 1:
    return " int";
  default:
    return "";
  }
}

// " (default ...)" unless the default is the kind's empty value.
std::string defaultNote(const Flag& flag) {
  if (const auto* text = std::get_if<std::string>(&flag.defaultValue)) {
    return text->empty()
               ? ""
               : fmt::format(" (default {})", platform::text::quote(*text));
  }
  if (const auto* number = std::get_if<std::int64_t>(&flag.defaultValue)) {
    return *number == 0 ? "" : fmt::format(" (default {})", *number);
  }
  // A bool is the one kind left here; std::get would throw for any other.
  return std::get<bool>(flag.defaultValue) ? " (default true)" : "";
}

// Gives continuation lines of a help text the same indent that listing() puts before its first
// line.
std::string indentHelp(std::string_view help) {
  std::string out;
  for (const char c : help) {
    out.push_back(c);
    if (c == '\n') {
      out.append("    \t");
    }
  }
  return out;
}

} // namespace

// This function and the two below pair a target with a default of the same type. The FlagSet
// constructor relies on that: a mismatched pair would make its std::get throw.
Flag textFlag(std::string name, std::string* target, std::string defaultValue,
              std::string help) {
  return {std::move(name), target, std::move(defaultValue), std::move(help)};
}

Flag intFlag(std::string name, std::int64_t* target, std::int64_t defaultValue,
             std::string help) {
  return {std::move(name), target, defaultValue, std::move(help)};
}

Flag switchFlag(std::string name, bool* target, bool defaultValue,
                std::string help) {
  return {std::move(name), target, defaultValue, std::move(help)};
}

// Reads an optional sign, then a magnitude in the base its prefix names: "-0x10" is -16 and
// "1_000" is 1000. The magnitude is parsed unsigned first, so the signed limits have to be checked
// here.
platform::Result<std::int64_t> parseIntLiteral(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  switch (parseMagnitude(s, magnitude)) {
  case NumberFault::Syntax:
    return platform::fail(std::string(kParseError));
  case NumberFault::Range:
    return platform::fail(std::string(kRangeError));
  case NumberFault::None:
    break;
  }
  // 2^63 is the magnitude of the smallest 64-bit integer. It is valid with a minus sign and one
  // too large without, hence > in one check and >= in the other.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) {
      return platform::fail(std::string(kRangeError));
    }
    // -2^63 has no positive counterpart; go through the unsigned negation.
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  if (magnitude >= kLimit) {
    return platform::fail(std::string(kRangeError));
  }
  return static_cast<std::int64_t>(magnitude);
}

// Accepts just these spellings; "yes", "on" or "tRUE" are parse errors.
platform::Result<bool> parseSwitch(std::string_view text) {
  for (const std::string_view on : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == on) {
      return true;
    }
  }
  for (const std::string_view off :
       {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == off) {
      return false;
    }
  }
  return platform::fail(std::string(kParseError));
}

// Overwrites whatever the targets held, so a variable has its default even if parse() is never
// called or stops early. The stream is kept by reference and must outlive the set.
FlagSet::FlagSet(std::string name, FlagErrorMode mode, std::vector<Flag> flags,
                 std::ostream& output)
    : name_(std::move(name)), mode_(mode), flags_(std::move(flags)),
      output_(output) {
  for (const Flag& flag : flags_) {
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          *target = std::get<T>(flag.defaultValue);
        },
        flag.target);
  }
}

// The pointer leads into flags_ and is valid as long as the set is. If two flags share a name, the
// first one is found.
const Flag* FlagSet::find(std::string_view name) const {
  const auto it = std::find_if(flags_.begin(), flags_.end(),
                               [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

// Prints before it returns, so the message is already on the stream when the caller gets the
// error. The false marks a real fault, as opposed to a request for help.
platform::Error FlagSet::failure(const std::string& message) const {
  output_ << message << '\n' << listing();
  return platform::Error(message, std::make_shared<FlagError>(false, mode_));
}

std::string FlagSet::listing() const {
  // Sorts pointers, which leaves flags_ in the order of declaration that find() searches.
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) {
    sorted.push_back(&flag);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Flag* flag : sorted) {
    out += fmt::format("  -{}{}\n    \t{}{}\n", flag->name, kindWord(*flag),
                       indentHelp(flag->help), defaultNote(*flag));
  }
  return out;
}

// Parsing stops at the first word that is not a flag: `site --prod` gives both words back and
// leaves the switch at its default. When a flag is repeated, the last value stays.
platform::Result<Args> FlagSet::parse(const Args& args) const {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next];
    // An empty word or a lone "-" also ends the flags and is returned as an ordinary word.
    if (word.size() < 2 || word[0] != '-') {
      break;
    }
    const std::size_t dashes = word[1] == '-' ? 2 : 1;
    // The "--" itself is dropped, and everything after it is returned untouched, even words that
    // start with a dash.
    if (word == "--") {
      ++next;
      break;
    }
    std::string_view name = std::string_view(word).substr(dashes);
    // Rejects words such as "---x" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(failure("bad flag syntax: " + word));
    }
    ++next;
    std::optional<std::string> value;
    // Only the first '=' splits, so a value may contain more of them. `--name=` gives an empty
    // value that still counts as present and does not take the next word.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the set has no such flag, so a set may define its own "h" or "help".
      if (name == "help" || name == "h") {
        output_ << listing();
        return std::unexpected(platform::Error(
            "flag: help requested", std::make_shared<FlagError>(true, mode_)));
      }
      return std::unexpected(
          failure(fmt::format("flag provided but not defined: -{}", name)));
    }
    // To turn a switch off, the value must be attached: `--prod=false`. With `--prod false` the
    // switch is on, and "false" ends the flags as an ordinary word.
    if (auto* const* on = std::get_if<bool*>(&flag->target)) {
      // A switch never takes the next word as its value.
      auto parsed = value ? parseSwitch(*value) : platform::Result<bool>(true);
      if (!parsed) {
        return std::unexpected(failure(fmt::format(
            "invalid boolean value {} for -{}: {}",
            platform::text::quote(*value), name, parsed.error().message())));
      }
      **on = *parsed;
      continue;
    }
    // The next word is taken whatever it looks like: `--name --prod` stores "--prod" as the name.
    if (!value && next < args.size()) {
      value = args[next++];
    }
    if (!value) {
      return std::unexpected(
          failure(fmt::format("flag needs an argument: -{}", name)));
    }
    if (auto* const* text = std::get_if<std::string*>(&flag->target)) {
      **text = *value;
      continue;
    }
    // Parsed into a local first, so a bad number leaves the target unchanged.
    auto number = parseIntLiteral(*value);
    if (!number) {
      return std::unexpected(failure(fmt::format(
          "invalid value {} for flag -{}: {}", platform::text::quote(*value),
          name, number.error().message())));
    }
    *std::get<std::int64_t*>(flag->target) = *number;
  }
  return Args(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
}

} // namespace kmr::cli
