#pragma once

// Slow, obvious helpers the fuzz targets check kmr's code against. They are
// written apart from the code under test on purpose: a shared mistake would
// hide itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kmr::fuzz {

// Stops the run with a message libFuzzer keeps next to the crash input.
[[noreturn]] inline void failCheck(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n  %.*s\n", what,
               static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()),
               detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) {
    failCheck(what, detail);
  }
}

struct RefRune {
  char32_t rune;
  std::size_t width;
  bool valid;
};

// One character of `s` at `at`: the code point from the lead byte's length
// and the continuation bytes, then rejected when overlong, a surrogate or
// past U+10FFFF. An invalid sequence is U+FFFD one byte wide.
inline RefRune decodeRune(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  const unsigned char lead = b(at);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return {0xFFFD, 1, false};
  }
  if (at + length > s.size()) {
    return {0xFFFD, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) {
      return {0xFFFD, 1, false};
    }
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {cp, length, true};
}

inline void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const RefRune r = decodeRune(s, at);
    if (!r.valid) {
      return false;
    }
    at += r.width;
  }
  return true;
}

// `s` with every byte that starts no valid character replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    const RefRune r = decodeRune(s, at);
    if (r.valid) {
      out.append(s.substr(at, r.width));
    } else {
      appendRune(out, 0xFFFD);
    }
    at += r.width;
  }
  return out;
}

// The pieces of `data` between `separator` bytes (an empty `data` gives one
// empty piece).
inline std::vector<std::string_view> split(std::string_view data,
                                           char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = data.find(separator);
    pieces.push_back(data.substr(0, at));
    if (at == std::string_view::npos) {
      return pieces;
    }
    data.remove_prefix(at + 1);
  }
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

} // namespace kmr::fuzz

namespace kmr::fuzz {

// A byte as the JSON syntax errors name it: in single quotes, the character
// of that code point (the byte read as Latin-1), with a quote, a backslash
// and what is not printable escaped as a Go-style quoted string escapes it.
inline std::string quotedByte(unsigned char c) {
  if (c == '\'') {
    return "'\\''";
  }
  if (c == '"') {
    return "'\"'";
  }
  std::string inner;
  static const char* const kNamed[] = {"\\a", "\\b", "\\t", "\\n",
                                       "\\v", "\\f", "\\r"};
  char hex[8];
  if (c == '\\') {
    inner = "\\\\";
  } else if (c >= 0x07 && c <= 0x0D) {
    inner = kNamed[c - 0x07];
  } else if (c < 0x20 || c == 0x7F) {
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    inner = hex;
  } else if (c < 0x80) {
    inner.push_back(static_cast<char>(c));
  } else if (c < 0xA0 ||
             c == 0xAD) { // C1 controls, no-break space, soft hyphen
    std::snprintf(hex, sizeof hex, "\\u%04x", c);
    inner = hex;
  } else if (c == 0xA0) {
    inner = "\\u00a0";
  } else {
    appendRune(inner, c);
  }
  return "'" + inner + "'";
}

// What reading a JSON text gave: its events (one line each: "{", "}", "[",
// "]", "k <name>", "s <text>", "n <number>", "true", "false", "null"), and
// on failure the error and the offset of the offending byte (the text's
// size for an early end). Events come in the order their values end.
struct JsonRead {
  std::string events;
  std::string error; // empty on success
  std::size_t offset = 0;
  bool operator==(const JsonRead&) const = default;
};

// A deliberately simple recursive reader of the first JSON value of a text,
// written from the grammar: the independent account the scanner is held to.
// Strings take well-formed UTF-8 as it is and any other byte as U+FFFD;
// a \u escape of a lone surrogate fails.
class JsonReference {
public:
  explicit JsonReference(std::string_view text) : s_(text) {}

  // False when the text nests deeper than `maxDepth`: not judged.
  bool read(JsonRead& out, int maxDepth = 1000) {
    maxDepth_ = maxDepth;
    blanks();
    if (i_ == s_.size()) {
      out_.error = "EOF";
      out_.offset = i_;
    } else if (value(0)) {
      out_.offset = i_;
    }
    out = out_;
    return !tooDeep_;
  }

private:
  bool eof() {
    out_.error = "unexpected EOF";
    out_.offset = s_.size();
    return false;
  }
  bool bad(const char* context) {
    out_.error = "invalid character " +
                 quotedByte(static_cast<unsigned char>(s_[i_])) + " " + context;
    out_.offset = i_;
    return false;
  }
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' ||
                              s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  void event(std::string_view e) {
    out_.events.append(e);
    out_.events.push_back('\n');
  }

  bool value(int depth) {
    if (depth > maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    if (i_ == s_.size()) {
      return eof();
    }
    const char c = s_[i_];
    if (c == '{') {
      return object(depth);
    }
    if (c == '[') {
      return array(depth);
    }
    if (c == '"') {
      std::string text;
      if (!string(text)) {
        return false;
      }
      event("s " + text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      return number();
    }
    if (c == 't' || c == 'f' || c == 'n') {
      return literal(c == 't' ? "true" : c == 'f' ? "false" : "null");
    }
    return bad("looking for beginning of value");
  }

  bool object(int depth) {
    event("{");
    ++i_;
    blanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      event("}");
      return true;
    }
    for (;;) {
      blanks();
      if (i_ == s_.size()) {
        return eof();
      }
      if (s_[i_] != '"') {
        return bad("looking for beginning of object key string");
      }
      std::string name;
      if (!string(name)) {
        return false;
      }
      event("k " + name);
      blanks();
      if (i_ == s_.size()) {
        return eof();
      }
      if (s_[i_] != ':') {
        return bad("after object key");
      }
      ++i_;
      blanks();
      if (!value(depth + 1)) {
        return false;
      }
      blanks();
      if (i_ == s_.size()) {
        return eof();
      }
      if (s_[i_] == '}') {
        ++i_;
        event("}");
        return true;
      }
      if (s_[i_] != ',') {
        return bad("after object key:value pair");
      }
      ++i_;
    }
  }

  bool array(int depth) {
    event("[");
    ++i_;
    blanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      event("]");
      return true;
    }
    for (;;) {
      blanks();
      if (!value(depth + 1)) {
        return false;
      }
      blanks();
      if (i_ == s_.size()) {
        return eof();
      }
      if (s_[i_] == ']') {
        ++i_;
        event("]");
        return true;
      }
      if (s_[i_] != ',') {
        return bad("after array element");
      }
      ++i_;
    }
  }

  // Four hex digits of a \u escape into `code`; the last one's place in
  // `last`.
  bool hex4(char32_t& code, std::size_t& last) {
    code = 0;
    for (int n = 0; n < 4; ++n) {
      if (i_ == s_.size()) {
        return eof();
      }
      const char c = s_[i_];
      int digit = -1;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit < 0) {
        return bad("in \\u hexadecimal character escape");
      }
      code = code * 16 + static_cast<char32_t>(digit);
      last = i_++;
    }
    return true;
  }

  bool failAt(std::size_t at, const char* context) {
    i_ = at;
    return bad(context);
  }

  bool string(std::string& text) {
    ++i_; // the opening quote
    for (;;) {
      if (i_ == s_.size()) {
        return eof();
      }
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        return bad("in string literal");
      }
      if (c >= 0x80) {
        const RefRune r = decodeRune(s_, i_);
        appendRune(text, r.rune);
        i_ += r.width;
        continue;
      }
      if (c != '\\') {
        text.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (i_ == s_.size()) {
        return eof();
      }
      const char e = s_[i_];
      const std::string_view simple = "\"\\/bfnrt";
      const std::string_view meant = "\"\\/\b\f\n\r\t";
      if (simple.find(e) != std::string_view::npos) {
        text.push_back(meant[simple.find(e)]);
        ++i_;
        continue;
      }
      if (e != 'u') {
        return bad("in string escape code");
      }
      ++i_;
      char32_t code = 0;
      std::size_t last = 0;
      if (!hex4(code, last)) {
        return false;
      }
      if (code >= 0xDC00 && code <= 0xDFFF) {
        return failAt(last, "in \\u hexadecimal character escape");
      }
      if (code >= 0xD800 && code <= 0xDBFF) {
        for (const char want : {'\\', 'u'}) {
          if (i_ == s_.size()) {
            return eof();
          }
          if (s_[i_] != want) {
            return bad("in \\u hexadecimal character escape");
          }
          ++i_;
        }
        char32_t low = 0;
        if (!hex4(low, last)) {
          return false;
        }
        if (low < 0xDC00 || low > 0xDFFF) {
          return failAt(last, "in \\u hexadecimal character escape");
        }
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      appendRune(text, code);
    }
  }

  bool digits(bool needOne) {
    if (needOne) {
      if (i_ == s_.size()) {
        return eof();
      }
      if (s_[i_] < '0' || s_[i_] > '9') {
        return bad("in numeric literal");
      }
    }
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      ++i_;
    }
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits(true)) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits(true)) {
        return false;
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        ++i_;
      }
      if (!digits(true)) {
        return false;
      }
    }
    event("n " + std::string(s_.substr(start, i_ - start)));
    return true;
  }

  bool literal(std::string_view word) {
    for (std::size_t n = 0; n < word.size(); ++n) {
      if (i_ == s_.size()) {
        return eof();
      }
      if (s_[i_] != word[n]) {
        const std::string context = "in literal " + std::string(word) +
                                    " (expecting '" + word[n] + "')";
        return bad(context.c_str());
      }
      ++i_;
    }
    event(word);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  JsonRead out_;
  int maxDepth_ = 1000;
  bool tooDeep_ = false;
};

} // namespace kmr::fuzz
