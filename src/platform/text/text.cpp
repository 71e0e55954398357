#include "platform/text/text.h"

#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace kmr::platform::text {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isInvalid(const utf8::Decoded& d) {
  return d.rune == utf8::kRuneError && d.width == 1;
}

// `digits` lower-case hex digits of `value` after `prefix`.
void appendHex(std::string& out, std::string_view prefix, char32_t value,
               int digits) {
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

// The backslash escape of the seven control characters that have one of
// their own (\a \b \f \n \r \t \v), or nullptr.
const char* shortEscape(char32_t rune) {
  switch (rune) {
  case U'\a':
    return "\\a";
  case U'\b':
    return "\\b";
  case U'\f':
    return "\\f";
  case U'\n':
    return "\\n";
  case U'\r':
    return "\\r";
  case U'\t':
    return "\\t";
  case U'\v':
    return "\\v";
  default:
    return nullptr;
  }
}

void appendEscapedRune(std::string& out, char32_t rune) {
  if (rune == U'"' || rune == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (unicode::isPrint(rune)) {
    utf8::append(out, rune);
    return;
  }
  if (const char* escape = shortEscape(rune)) {
    out.append(escape);
    return;
  }
  if (rune < U' ' || rune == 0x7F) {
    appendHex(out, "\\x", rune, 2);
  } else if (rune < 0x10000) {
    appendHex(out, "\\u", rune, 4);
  } else {
    appendHex(out, "\\U", rune, 8);
  }
}

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// What starts at `text[at]`: a control character for escapeControls or not,
// and how many bytes it takes.
struct Control {
  bool found;
  char32_t value;
  std::size_t width;
};

// The characters that reorder text on screen or break its line: the
// bidirectional marks, embeddings, overrides and isolates, and the line and
// paragraph separators.
bool isLayoutControl(char32_t rune) {
  return rune == 0x061C || rune == 0x200E || rune == 0x200F || rune == 0x2028 ||
         rune == 0x2029 || (rune >= 0x202A && rune <= 0x202E) ||
         (rune >= 0x2066 && rune <= 0x2069);
}

// Whether the terminal reads UTF-8 (see setTerminalReadsUtf8).
std::atomic<bool> terminalUtf8{true};

// Whether a byte of `text[at, at + width)` is one that an 8-bit terminal
// takes as a C1 control.
bool holdsC1Byte(std::string_view text, std::size_t at, std::size_t width) {
  for (std::size_t i = at; i < at + width; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && c <= 0x9F) {
      return true;
    }
  }
  return false;
}

Control controlAt(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) {
    return {true, c, 1};
  }
  if (c < 0x80) {
    return {false, c, 1};
  }
  const auto d = utf8::decode(text, at);
  if (isInvalid(d)) {
    return {c <= 0x9F, c, 1};
  }
  return {d.rune <= 0x9F || isLayoutControl(d.rune) ||
              (!terminalUtf8.load(std::memory_order_relaxed) &&
               holdsC1Byte(text, at, d.width)),
          d.rune, d.width};
}

// One control character as escapeControls shows it; `asByte` when it was a
// single byte (a C0 control, DEL or a byte that is no UTF-8).
void appendControl(std::string& out, char32_t control, bool asByte) {
  if (const char* escape = shortEscape(control)) {
    out.append(escape);
    return;
  }
  if (asByte) {
    appendHex(out, "\\x", control, 2);
  } else if (control < 0x10000) {
    appendHex(out, "\\u", control, 4);
  } else {
    appendHex(out, "\\U", control, 8);
  }
}

// The length of the colour sequence (ESC "[", digits and ";", "m") at the
// start of `text`, or 0 when there is none.
std::size_t colourSequenceLength(std::string_view text) {
  if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[') {
    return 0;
  }
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    if (c == 'm') {
      return i + 1;
    }
    if ((c < '0' || c > '9') && c != ';') {
      return 0;
    }
  }
  return 0;
}

// What a log line's colour sequences leave set on a terminal, one bit per
// group of attributes that a parameter of its own clears again.
enum Attributes : unsigned {
  kIntensity = 1U << 0, // bold, faint
  kItalic = 1U << 1,
  kUnderline = 1U << 2,
  kBlink = 1U << 3,
  kInverse = 1U << 4,
  kHidden = 1U << 5,
  kStrike = 1U << 6,
  kForeground = 1U << 7,
  kBackground = 1U << 8,
  kUnderlineColour = 1U << 9,
  kOverline = 1U << 10,
  kFont = 1U << 11,
  kOther = 1U << 12, // cleared only by a full reset
};

// The attributes set after the colour sequence with the parameters `params`
// (digits and ";", as between ESC "[" and "m") when `set` were set before.
unsigned applyColourSequence(unsigned set, std::string_view params) {
  std::vector<int> values;
  int value = 0;
  for (const char c : params) {
    if (c == ';') {
      values.push_back(value);
      value = 0;
    } else {
      value = std::min(value * 10 + (c - '0'), 10000);
    }
  }
  values.push_back(value); // "ESC[m" is "ESC[0m"
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int v = values[i];
    // Extended colours: 38;5;N or 38;2;R;G;B (48 and 58 alike).
    auto skipColour = [&] {
      if (i + 1 < values.size() && values[i + 1] == 5) {
        i += 2;
      } else if (i + 1 < values.size() && values[i + 1] == 2) {
        i += 4;
      }
    };
    struct Toggle {
      int on;
      int alsoOn;
      int off;
      unsigned bit;
    };
    static constexpr Toggle kToggles[] = {
        {1, 2, 22, kIntensity}, {3, 3, 23, kItalic},    {4, 21, 24, kUnderline},
        {5, 6, 25, kBlink},     {7, 7, 27, kInverse},   {8, 8, 28, kHidden},
        {9, 9, 29, kStrike},    {53, 53, 55, kOverline}};
    const Toggle* toggle = nullptr;
    for (const auto& t : kToggles) {
      if (v == t.on || v == t.alsoOn || v == t.off) {
        toggle = &t;
      }
    }
    if (v == 0) {
      set = 0;
    } else if (toggle != nullptr) {
      set = v == toggle->off ? set & ~toggle->bit : set | toggle->bit;
    } else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97)) {
      set |= kForeground;
    } else if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107)) {
      set |= kBackground;
    } else if (v == 38 || v == 48 || v == 58) {
      set |= v == 38 ? kForeground : v == 48 ? kBackground : kUnderlineColour;
      skipColour();
    } else if (v == 39 || v == 49 || v == 59 || v == 10) {
      set &= ~(v == 39   ? kForeground
               : v == 49 ? kBackground
               : v == 59 ? kUnderlineColour
                         : kFont);
    } else if (v >= 11 && v <= 19) {
      set |= kFont;
    } else {
      set |= kOther;
    }
  }
  return set;
}

bool isSpace(char32_t rune) {
  switch (rune) {
  case U'\t':
  case U'\n':
  case U'\v':
  case U'\f':
  case U'\r':
  case U' ':
  case 0x0085:
  case 0x00A0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Bytes an escaped component keeps as they are.
template <typename Keep>
std::string percentEscape(std::string_view text, Keep keep, bool plusSpace) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else if (plusSpace && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

} // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t at = 0; at < text.size();) {
    const auto d = utf8::decode(text, at);
    if (isInvalid(d)) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[at]), 2);
    } else {
      appendEscapedRune(out, d.rune);
    }
    at += d.width;
  }
  out.push_back('"');
  return out;
}

std::string quoteBounded(std::string_view text) {
  if (text.size() <= kMaxQuoted) {
    return quote(text);
  }
  // Cut where a character starts, stepping back over at most three
  // continuation bytes.
  std::size_t cut = kMaxQuoted;
  for (int back = 0; back < 3 && isContinuation(text[cut]); ++back) {
    --cut;
  }
  return quote(text.substr(0, cut)) + "... (" + std::to_string(text.size()) +
         " bytes)";
}

std::string boundedPath(std::string_view path) {
  return path.size() <= kMaxQuoted ? std::string(path) : quoteBounded(path);
}

void appendForTerminal(std::string& out, std::string_view text,
                       TerminalKeep keep) {
  std::size_t plain = 0;   // start of the bytes not yet copied
  unsigned attributes = 0; // what the kept colour sequences left set
  for (std::size_t at = 0; at < text.size();) {
    const Control control = controlAt(text, at);
    if (!control.found || (keep.tabs && control.value == U'\t')) {
      at += control.width;
      continue;
    }
    if (keep.colours && control.value == 0x1B) {
      if (std::size_t colour = colourSequenceLength(text.substr(at))) {
        attributes =
            applyColourSequence(attributes, text.substr(at + 2, colour - 3));
        at += colour;
        continue;
      }
    }
    out.append(text.substr(plain, at - plain));
    appendControl(out, control.value, control.width == 1);
    at += control.width;
    plain = at;
  }
  out.append(text.substr(plain));
  // The next line, kmr's own or the shell's, starts with the terminal's
  // usual colours and attributes.
  if (attributes != 0) {
    out.append("\x1b[0m");
  }
}

void setTerminalReadsUtf8(bool utf8) {
  terminalUtf8.store(utf8, std::memory_order_relaxed);
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendForTerminal(out, text);
  return out;
}

std::string pathEscape(std::string_view text) {
  return percentEscape(
      text,
      [](unsigned char c) {
        return isAlnum(c) ||
               std::string_view("-._~$&+:=@").find(static_cast<char>(c)) !=
                   std::string_view::npos;
      },
      false);
}

std::string queryEscape(std::string_view text) {
  return percentEscape(
      text,
      [](unsigned char c) {
        return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
      },
      true);
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto d = utf8::decode(text, at);
    if (isInvalid(d) || !isSpace(d.rune)) {
      if (begin == text.size()) {
        begin = at;
      }
      end = at + d.width;
    }
    at += d.width;
  }
  return begin == text.size() ? text.substr(0, 0)
                              : text.substr(begin, end - begin);
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32)
                                         : static_cast<char>(c));
      ++at;
      continue;
    }
    const auto d = utf8::decode(text, at);
    if (isInvalid(d)) {
      out.push_back(text[at]);
    } else {
      utf8::append(out, unicode::toLower(d.rune));
    }
    at += d.width;
  }
  return out;
}

std::size_t runeCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    at += utf8::decode(text, at).width;
  }
  return count;
}

void growUninitialized(std::string& text, std::size_t size) {
  if (text.size() >= size) {
    return;
  }
  text.resize_and_overwrite(std::max(size, 2 * text.size()),
                            [](char*, std::size_t n) { return n; });
}

} // namespace kmr::platform::text
