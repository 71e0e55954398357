/*
 * Escapes, trims, lower-cases and counts UTF-8 text. The functions that work on characters walk
 * the input with utf8::decode and advance by the width it returns, so their loops end only if that
 * width is at least one. The two URL escapers share percentEscape instead, which works on single
 * bytes and needs no decoding.
 */
#include "platform/text.h"

#include "platform/unicode.h"
#include "platform/utf8.h"

namespace kmr::platform::text {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The width tells a bad byte from the same rune properly encoded in the text, which takes more
// than one byte.
bool isInvalid(const utf8::Decoded& d) {
  return d.rune == utf8::kRuneError && d.width == 1;
}

// `digits` lower-case hex digits of `value` after `prefix`.
void appendHex(std::string& out, std::string_view prefix, char32_t value,
               int digits) {
  out.append(prefix);
  // Highest digit first: four digits use the shifts 12, 8, 4 and 0. Bits above the last digit are
  // dropped, so the caller must ask for enough digits.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void appendEscapedRune(std::string& out, char32_t rune) {
  // Tested before isPrint, since both characters are printable and would otherwise go out bare.
  if (rune == U'"' || rune == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (unicode::isPrint(rune)) {
    utf8::append(out, rune);
    return;
  }
  switch (rune) {
  case U'\a':
    out.append("\\a");
    return;
  case U'\b':
    out.append("\\b");
    return;
  case U'\f':
    out.append("\\f");
    return;
  case U'\n':
    out.append("\\n");
    return;
  case U'\r':
    out.append("\\r");
    return;
  case U'\t':
    out.append("\\t");
    return;
  case U'\v':
    out.append("\\v");
    return;
  default:
    break;
  }
  // Runes from 0x80 up take four digits or more, so \x80 to \xff in the output can only mean an
  // invalid byte.
  if (rune < U' ' || rune == 0x7F) {
    appendHex(out, "\\x", rune, 2);
  } else if (rune < 0x10000) {
    appendHex(out, "\\u", rune, 4);
  } else {
    appendHex(out, "\\U", rune, 8);
  }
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
    // Unsigned, because a negative char would give a negative index into the hex table below.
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
      // Takes the byte from the text itself, as the decoded rune is only the error mark.
      appendHex(out, "\\x", static_cast<unsigned char>(text[at]), 2);
    } else {
      appendEscapedRune(out, d.rune);
    }
    at += d.width;
  }
  out.push_back('"');
  return out;
}

std::string pathEscape(std::string_view text) {
  return percentEscape(
      text,
      [](unsigned char c) {
        // A slash is not kept: "a/b" becomes "a%2Fb" and stays one path segment.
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
        // A literal plus is not kept and becomes %2B, so it cannot be mistaken for an escaped
        // space.
        return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
      },
      true);
}

std::string_view trimSpace(std::string_view text) {
  // The text's size marks that nothing but white space has been seen. For "  a b " begin stops at
  // 2 while end moves on to 5, which keeps the inner space. The result points into the caller's
  // text and must not outlive it.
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
      // The lower-case form may differ in byte length, so offsets into `text` need not fit the
      // result.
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

} // namespace kmr::platform::text
