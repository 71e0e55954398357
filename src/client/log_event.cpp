#include "client/log_event.h"

#include "platform/json.h"

#include <array>
#include <cstdint>
#include <cstring>

// Build logs can run to millions of lines, and a general JSON document per
// line costs about a microsecond. Lines almost always have the one shape the
// service writes, so that shape is decoded by a small scanner; whatever the
// scanner is not sure about (other members, fractions, bad UTF-8, trailing
// syntax errors) goes through the general decoder, which has the last word.

namespace kmr::client {
namespace detail {
namespace {

class Scanner {
public:
  explicit Scanner(std::string_view text) : text_(text) {}

  [[gnu::always_inline]] void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_]))
      [[unlikely]] { ++pos_; }
  }

  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool consumeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // A member name without escapes or non-ASCII bytes, after its quote.
  bool plainKey(std::string_view& name) {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        name = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) {
        return false;
      }
      ++pos_;
    }
    return false;
  }

  // -?(0|[1-9][0-9]*) with at most 18 digits, not followed by a fraction or
  // an exponent.
  bool integer(std::int64_t& value) {
    bool negative = consume('-');
    std::size_t start = pos_;
    std::int64_t v = 0;
    while (pos_ < text_.size() && isDigit(text_[pos_])) {
      if (pos_ - start == 18) {
        return false; // a 19th digit could overflow: not the common shape
      }
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    std::size_t digits = pos_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) {
      return false;
    }
    if (pos_ < text_.size() &&
        (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return false;
    }
    value = negative ? -v : v;
    return true;
  }

  // The rest of a string after its opening quote, decoded into `out`.
  bool string(std::string& out) {
    out.clear();
    const char* data = text_.data();
    const std::size_t size = text_.size();
    while (pos_ < size) {
      std::size_t run = plainRunEnd(pos_);
      out.append(data + pos_, run - pos_);
      pos_ = run;
      if (pos_ == size) {
        return false;
      }
      auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) {
          return false;
        }
      } else if (c >= 0x80) {
        if (!utf8Sequence(out)) {
          return false;
        }
      } else {
        return false; // a raw control character
      }
    }
    return false;
  }

private:
  // Where the run of plain bytes starting at `from` ends: the first quote,
  // backslash, control character or non-ASCII byte, or the end. Eight bytes
  // at a time while none of them is special.
  std::size_t plainRunEnd(std::size_t from) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kTops = 0x8080808080808080ULL;
    auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kTops; };
    const char* data = text_.data();
    std::size_t i = from;
    for (; i + 8 <= text_.size(); i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, data + i, 8);
      // A byte below 0x20 borrows into its top bit when 0x20 is taken off.
      std::uint64_t special = hasZero(w ^ ('"' * kOnes)) |
                              hasZero(w ^ ('\\' * kOnes)) |
                              ((w - 0x20 * kOnes) & ~w & kTops) | (w & kTops);
      if (special != 0) {
        break;
      }
    }
    while (i < text_.size() && isPlain(data[i])) {
      ++i;
    }
    return i;
  }

  static bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  // Bytes copied as they are: printable ASCII but the quote and backslash.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) {
      plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return plain;
  }();
  static bool isPlain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

  bool escape(std::string& out) {
    ++pos_; // the backslash
    if (pos_ >= text_.size()) {
      return false;
    }
    char c = text_[pos_++];
    switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      return unicodeEscape(out);
    default:
      return false;
    }
  }

  bool hex4(std::uint32_t& value) {
    if (text_.size() - pos_ < 4) {
      return false;
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // After "\u": one code point, or a surrogate pair. A lone surrogate is
  // left to the general decoder.
  bool unicodeEscape(std::string& out) {
    std::uint32_t cp = 0;
    if (!hex4(cp)) {
      return false;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!consumeWord("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, cp);
    return true;
  }

  static void appendUtf8(std::string& out, std::uint32_t cp) {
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

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at
  // most U+10FFFF), copied as it is.
  bool utf8Sequence(std::string& out) {
    auto byte = [&](std::size_t i) {
      return static_cast<unsigned char>(text_[pos_ + i]);
    };
    auto lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (text_.size() - pos_ < length || byte(1) < low || byte(1) > high) {
      return false;
    }
    for (std::size_t i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) {
        return false;
      }
    }
    out.append(text_, pos_, length);
    pos_ += length;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

} // namespace

bool decodeLogEventFast(std::string_view data, LogEvent& out) {
  Scanner s(data);
  s.skipSpace();
  if (!s.consume('{')) {
    return false;
  }
  s.skipSpace();
  if (s.consume('}')) {
    return true;
  }
  unsigned seen = 0;
  for (;;) {
    std::string_view name;
    if (!s.consume('"') || !s.plainKey(name) || name.size() != 1) {
      return false;
    }
    unsigned bit = name == "t" ? 1u : name == "s" ? 2u : name == "m" ? 4u : 0u;
    if (bit == 0 || (seen & bit) != 0) {
      return false;
    }
    seen |= bit;
    s.skipSpace();
    if (!s.consume(':')) {
      return false;
    }
    s.skipSpace();
    if (s.peek('n')) {
      if (!s.consumeWord("null")) {
        return false;
      }
    } else if (bit == 1) {
      if (!s.integer(out.T)) {
        return false;
      }
    } else {
      std::string& field = bit == 2 ? out.Stream : out.Msg;
      if (!s.consume('"') || !s.string(field)) {
        return false;
      }
    }
    s.skipSpace();
    if (s.consume('}')) {
      return true;
    }
    if (!s.consume(',')) {
      return false;
    }
    s.skipSpace();
  }
}

platform::Status decodeLogEventGeneral(std::string_view data, LogEvent& out) {
  auto value = platform::json::parseFirst(data);
  if (!value) {
    return platform::fail(value.error());
  }
  platform::json::ObjectReader reader(*value, "logEvent");
  if (auto ok = reader.check(); !ok) {
    return ok;
  }
  if (auto ok = reader.integer("t", out.T); !ok) {
    return ok;
  }
  if (auto ok = reader.string("s", out.Stream); !ok) {
    return ok;
  }
  return reader.string("m", out.Msg);
}

} // namespace detail

platform::Status decodeLogEvent(std::string_view data, LogEvent& out) {
  auto reset = [&out] {
    out.T = 0;
    out.Stream.clear();
    out.Msg.clear();
  };
  reset();
  if (detail::decodeLogEventFast(data, out)) {
    return {};
  }
  reset();
  return detail::decodeLogEventGeneral(data, out);
}

} // namespace kmr::client
