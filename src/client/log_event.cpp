#include "client/log_event.h"

#include "platform/text/byte_scan.h"
#include "platform/text/json.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

// Build logs can run to millions of lines, and a general JSON document per
// line costs about a microsecond. Lines almost always have the one shape the
// service writes, so that shape is decoded by a small scanner; whatever the
// scanner is not sure about (other members, fractions, bad UTF-8, trailing
// syntax errors) goes through the general decoder, which has the last word.
// A string without escapes is its own bytes, so the scanner hands it back as
// a view of the data and copies only strings that hold escapes.

namespace kmr::client {
namespace detail {
namespace {

// What the scanner found: each text views the data, or its scratch buffer
// when it held escapes.
struct Fields {
  std::int64_t t = 0;
  std::string_view stream;
  std::string_view msg;
};

// The bytes of `word` (at most eight) as a little-endian number, the way a
// load of them reads on this machine.
constexpr std::uint64_t littleEndianWord(std::string_view word) {
  std::uint64_t w = 0;
  for (std::size_t i = word.size(); i-- > 0;) {
    w = w << 8 | static_cast<unsigned char>(word[i]);
  }
  return w;
}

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

  // `c` after any blanks; the byte itself is tried first, as compact JSON
  // has no blanks.
  bool consumeToken(char c) {
    if (consume(c)) [[likely]] {
      return true;
    }
    skipSpace();
    return consume(c);
  }

  bool consumeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  std::size_t position() const { return pos_; }

  // A member name of one letter and the colon after it, `name` set to the
  // letter. Compact JSON ("x":) is recognised in one comparison.
  [[gnu::always_inline]] bool letterKeyAndColon(char& name) {
    if constexpr (std::endian::native == std::endian::little) {
      if (text_.size() - pos_ >= 4) {
        std::uint32_t w = 0;
        std::memcpy(&w, text_.data() + pos_, 4);
        if ((w & 0xFFFF00FFU) == 0x3A220022U) { // '"', any, '"', ':'
          name = static_cast<char>(w >> 8);
          pos_ += 4;
          return true;
        }
      }
    }
    return consumeToken('"') && letterKey(name) && consumeToken(':');
  }

  // A one-letter member name and its closing quote, after the opening one.
  // Longer or escaped names are not the common shape.
  bool letterKey(char& name) {
    if (text_.size() - pos_ < 2 || text_[pos_ + 1] != '"') {
      return false;
    }
    name = text_[pos_];
    pos_ += 2;
    return true;
  }

  // -?(0|[1-9][0-9]*) with at most 18 digits, not followed by a fraction or
  // an exponent.
  [[gnu::always_inline]] bool integer(std::int64_t& value) {
    bool negative = consume('-');
    const char* digits = text_.data() + pos_;
    const std::size_t left = text_.size() - pos_;
    std::uint64_t v = 0;
    std::size_t count = 0;
    if constexpr (platform::byte_scan::kVectorised) {
      // Sixteen bytes looked at once: the digits among them are counted
      // by one comparison, then valued eight at a time.
      if (left >= 16) {
        count = static_cast<std::size_t>(
            std::countr_one(platform::byte_scan::digitMask(digits)));
        if (count == 0) {
          return false;
        }
        if (count < 16) {
          std::uint64_t low = 0;
          std::uint64_t high = 0;
          std::memcpy(&low, digits, 8);
          std::memcpy(&high, digits + 8, 8);
          if (count <= 8) {
            v = valueOfDigits(low, static_cast<unsigned>(count));
          } else {
            v = valueOfDigits(low, 8) * kPowersOfTen[count - 8] +
                valueOfDigits(high, static_cast<unsigned>(count - 8));
          }
          return integerEnd(digits, count, v, negative, value);
        }
        count = 0;
      }
    }
    // Eight bytes at a time while eight can be read, then one at a time. A
    // 19th digit could overflow, so it is not the common shape; the value
    // may wrap on the way there (unsigned), but is then not used.
    bool more = true;
    while (more && count <= 18 && left - count >= 8) {
      std::uint64_t part = 0;
      const unsigned n = leadingDigits(digits + count, part);
      v = v * kPowersOfTen[n] + part;
      count += n;
      more = n == 8;
    }
    while (more && count <= 18 && count < left && isDigit(digits[count])) {
      v = v * 10 + static_cast<std::uint64_t>(digits[count] - '0');
      ++count;
    }
    return integerEnd(digits, count, v, negative, value);
  }

  // The checks after `count` digits at `digits` worth `v`: how many, no
  // leading zero, no fraction or exponent after them.
  [[gnu::always_inline]] bool integerEnd(const char* digits, std::size_t count,
                                         std::uint64_t v, bool negative,
                                         std::int64_t& value) {
    if (count == 0 || count > 18 || (count > 1 && digits[0] == '0')) {
      return false;
    }
    pos_ += count;
    if (pos_ < text_.size() &&
        (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return false;
    }
    const auto magnitude = static_cast<std::int64_t>(v);
    value = negative ? -magnitude : magnitude;
    return true;
  }

  // Compact JSON of the common shape, {"t":1,"s":"x","m":"y"} with the
  // members in any order and no blanks or nulls: the shape the service
  // writes, read with few checks. Returns false, with `out` in no
  // particular state, for anything else; scanCommonShape then reads the
  // data from its start.
  //
  // With `messageOut`, the message is decoded there (see copiedString)
  // instead of viewed or decoded into `msgScratch`.
  [[gnu::always_inline]] bool compactObject(Fields& out,
                                            std::string& streamScratch,
                                            std::string& msgScratch,
                                            char* messageOut = nullptr) {
    if (!consume('{')) {
      return false;
    }
    unsigned seen = 0;
    for (;;) {
      // The member name and its colon, then at least one byte of value.
      if (text_.size() - pos_ < 5) {
        return false;
      }
      std::uint32_t w = 0;
      std::memcpy(&w, text_.data() + pos_, 4);
      if constexpr (std::endian::native != std::endian::little) {
        w = std::byteswap(w);
      }
      if ((w & 0xFFFF00FFU) != 0x3A220022U) { // '"', any, '"', ':'
        return false;
      }
      const char name = static_cast<char>(w >> 8);
      pos_ += 4;
      if (name == 't') {
        if ((seen & 1U) != 0 || !integer(out.t)) {
          return false;
        }
        seen |= 1U;
      } else if (name == 's' || name == 'm') {
        const unsigned bit = name == 's' ? 2U : 4U;
        if ((seen & bit) != 0 || text_[pos_] != '"') {
          return false;
        }
        seen |= bit;
        ++pos_;
        const bool ok = name == 's' ? stream(out.stream, streamScratch)
                        : messageOut != nullptr
                            ? copiedString(out.msg, messageOut)
                            : string(out.msg, msgScratch);
        if (!ok) {
          return false;
        }
      } else {
        return false;
      }
      if (pos_ == text_.size()) {
        return false;
      }
      const char next = text_[pos_++];
      if (next == '}') {
        return true;
      }
      if (next != ',') {
        return false;
      }
    }
  }

  // A stream name after its opening quote: "stdout" and "stderr" are
  // recognised in one comparison, anything else is an ordinary string.
  [[gnu::always_inline]] bool stream(std::string_view& value,
                                     std::string& scratch) {
    if constexpr (std::endian::native == std::endian::little) {
      // Seven bytes compared in a register: the name and its quote.
      if (text_.size() - pos_ >= 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, text_.data() + pos_, 8);
        w &= 0x00FFFFFFFFFFFFFFULL;
        static constexpr std::uint64_t kStdout = littleEndianWord("stdout\"");
        static constexpr std::uint64_t kStderr = littleEndianWord("stderr\"");
        if (w == kStdout || w == kStderr) {
          value = text_.substr(pos_, 6);
          pos_ += 7;
          return true;
        }
      }
    }
    return string(value, scratch);
  }

  // The rest of a string after its opening quote. Without escapes `value`
  // views the data; otherwise the string is decoded into `scratch`.
  [[gnu::always_inline]] bool string(std::string_view& value,
                                     std::string& scratch) {
    const std::size_t start = pos_;
    pos_ = plainRunEnd(pos_);
    if (pos_ < text_.size() && text_[pos_] == '"') [[likely]] {
      value = std::string_view(text_.data() + start, pos_ - start);
      ++pos_;
      return true;
    }
    return unusualString(start, value, scratch);
  }

  // The rest of a string after its opening quote, decoded into `out`,
  // which has room for the rest of the text and kCopyRoom bytes more;
  // `value` views what was written. Plain runs are copied while they are
  // searched, so the string costs one pass over its bytes.
  [[gnu::always_inline]] bool copiedString(std::string_view& value, char* out) {
    char* at = out;
    const std::size_t from = pos_;
    pos_ = plainRunEnd(pos_, at);
    at += pos_ - from;
    if (pos_ < text_.size() && text_[pos_] == '"') [[likely]] {
      ++pos_;
    } else if (!copiedRest(at)) {
      return false;
    }
    value = std::string_view(out, static_cast<std::size_t>(at - out));
    return true;
  }

private:
  // The rest of a string from `pos_`, where a run of plain bytes ended,
  // decoded at `at`, which moves on: escapes are decoded, UTF-8 sequences
  // and plain runs copied, until `pos_` is past the closing quote. False at
  // a raw control character, bad UTF-8, a bad escape or the end of the text.
  [[gnu::noinline]] bool copiedRest(char*& at) {
    for (;;) {
      if (pos_ == text_.size()) {
        return false;
      }
      const std::size_t from = pos_;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(at)) {
          return false;
        }
      } else {
        if (c < 0x80 || !utf8Sequence()) {
          return false;
        }
        std::memcpy(at, text_.data() + from, pos_ - from);
        at += pos_ - from;
      }
      const std::size_t run = pos_;
      pos_ = plainRunEnd(pos_, at);
      at += pos_ - run;
    }
  }

  // A string from `start` whose first run of plain bytes ended at `pos_`
  // with something other than its closing quote.
  [[gnu::noinline]] bool unusualString(std::size_t start,
                                       std::string_view& value,
                                       std::string& scratch) {
    for (;;) {
      if (pos_ == text_.size()) {
        return false;
      }
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        value = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        break;
      }
      if (c < 0x80 || !utf8Sequence()) {
        return false; // a raw control character, or bad UTF-8
      }
      pos_ = plainRunEnd(pos_);
    }
    // Decoded text is never longer than its escaped form, so room for the
    // rest of the text is enough; it is made without being filled.
    platform::text::growUninitialized(scratch, text_.size() - start +
                                                   LogEventDecoder::kCopyRoom);
    char* at = scratch.data();
    std::memcpy(at, text_.data() + start, pos_ - start);
    at += pos_ - start;
    if (!copiedRest(at)) {
      return false;
    }
    value = std::string_view(scratch.data(),
                             static_cast<std::size_t>(at - scratch.data()));
    return true;
  }

  // Where the run of plain bytes starting at `from` ends: the first quote,
  // backslash, control character or non-ASCII byte, or the end. Sixteen or
  // eight bytes at a time while none of them is special.
  //
  // With `copy`, the run is also copied there; up to 15 bytes after it may
  // be written as well.
  [[gnu::always_inline]] std::size_t plainRunEnd(std::size_t from,
                                                 char* copy = nullptr) const {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    std::size_t i = from;
    namespace scan = platform::byte_scan;
    if constexpr (scan::kVectorised) {
      if (copy != nullptr) {
        for (; i + 16 <= size; i += 16) {
          if (unsigned hit = scan::jsonStringMask(data + i, copy + (i - from));
              hit != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(hit));
          }
        }
        for (; i < size && isPlain(data[i]); ++i) {
          copy[i - from] = data[i];
        }
        return i;
      }
      for (; i + 16 <= size; i += 16) {
        if (unsigned hit = scan::jsonStringMask(data + i); hit != 0) {
          return i + static_cast<std::size_t>(std::countr_zero(hit));
        }
      }
      if (i < size && size >= 16) {
        // The last bytes through one load that ends at the end of the text.
        const std::size_t base = size - 16;
        unsigned hit = scan::jsonStringMask(data + base) >> (i - base);
        return hit != 0 ? i + static_cast<std::size_t>(std::countr_zero(hit))
                        : size;
      }
    } else {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kTops = 0x8080808080808080ULL;
      auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kTops; };
      for (; i + 8 <= size; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, data + i, 8);
        // A byte below 0x20 borrows into its top bit when 0x20 is taken off.
        std::uint64_t special = hasZero(w ^ ('"' * kOnes)) |
                                hasZero(w ^ ('\\' * kOnes)) |
                                ((w - 0x20 * kOnes) & ~w & kTops) | (w & kTops);
        if (special != 0) {
          break;
        }
        if (copy != nullptr) {
          std::memcpy(copy + (i - from), &w, 8);
        }
      }
    }
    for (; i < size && isPlain(data[i]); ++i) {
      if (copy != nullptr) {
        copy[i - from] = data[i];
      }
    }
    return i;
  }

  [[gnu::always_inline]] static bool isSpace(char c) {
    return static_cast<unsigned char>(c) <= ' ' &&
           (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  }

  static constexpr std::uint64_t kPowersOfTen[] = {
      1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

  // How many of the eight bytes at `at` are ASCII digits before the first
  // other byte, with their number in `value`. Byte-parallel: a few
  // multiplications for all eight.
  static unsigned leadingDigits(const char* at, std::uint64_t& value) {
    if constexpr (std::endian::native != std::endian::little) {
      // The arithmetic below takes the first digit as the lowest byte.
      unsigned n = 0;
      value = 0;
      while (n < 8 && isDigit(at[n])) {
        value = value * 10 + static_cast<std::uint64_t>(at[n] - '0');
        ++n;
      }
      return n;
    }
    std::uint64_t v = 0;
    std::memcpy(&v, at, 8);
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr std::uint64_t kZeros = 0x3030303030303030ULL;
    // A byte is a digit when its high half is 3 and stays 3 after adding 6.
    // A carry out of a byte only ever marks the byte after a non-digit.
    const std::uint64_t other =
        ((v & kHigh) ^ kZeros) |
        (((v + 0x0606060606060606ULL) & kHigh) ^ kZeros);
    const auto n = static_cast<unsigned>(std::countr_zero(other)) / 8;
    if (n == 0) {
      value = 0;
      return 0;
    }
    value = valueOfDigits(v, n);
    return n;
  }

  // The number that the first `n` bytes of `word` (1 to 8 ASCII digits,
  // the first in the lowest byte) write.
  static std::uint64_t valueOfDigits(std::uint64_t word, unsigned n) {
    constexpr std::uint64_t kZeros = 0x3030303030303030ULL;
    // The digits moved to the top, zeros in front; a borrow of the bytes
    // shifted out cannot reach them.
    std::uint64_t v = (word - kZeros) << (8 * (8 - n));
    v = v * 10 + (v >> 8); // pairs of digits
    return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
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

  // One escape after its backslash, written at `out`, which moves on.
  bool escape(char*& out) {
    ++pos_; // the backslash
    if (pos_ >= text_.size()) {
      return false;
    }
    char c = text_[pos_++];
    switch (c) {
    case '"':
    case '\\':
    case '/':
      *out++ = c;
      return true;
    case 'b':
      *out++ = '\b';
      return true;
    case 'f':
      *out++ = '\f';
      return true;
    case 'n':
      *out++ = '\n';
      return true;
    case 'r':
      *out++ = '\r';
      return true;
    case 't':
      *out++ = '\t';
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
  bool unicodeEscape(char*& out) {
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
    out = platform::utf8::encode(out, cp);
    return true;
  }

  // Steps over one well-formed UTF-8 sequence (no overlong forms, no
  // surrogates, at most U+10FFFF) that starts with a non-ASCII byte; a bad
  // byte is reported as one of width 1.
  bool utf8Sequence() {
    const auto decoded = platform::utf8::decode(text_, pos_);
    if (decoded.width == 1) {
      return false;
    }
    pos_ += decoded.width;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The common shape into `out`; texts with escapes are decoded into the two
// scratch buffers.
[[gnu::always_inline]] inline bool scanCommonShape(std::string_view data,
                                                   Fields& out,
                                                   std::string& streamScratch,
                                                   std::string& msgScratch) {
  if (Scanner compact(data);
      compact.compactObject(out, streamScratch, msgScratch)) [[likely]] {
    return true;
  }
  out = Fields();
  Scanner s(data);
  if (!s.consumeToken('{')) {
    return false;
  }
  if (s.consumeToken('}')) {
    return true;
  }
  unsigned seen = 0;
  for (;;) {
    char name = 0;
    if (!s.letterKeyAndColon(name)) {
      return false;
    }
    unsigned bit = name == 't' ? 1u : name == 's' ? 2u : name == 'm' ? 4u : 0u;
    if (bit == 0 || (seen & bit) != 0) {
      return false;
    }
    seen |= bit;
    s.skipSpace();
    if (s.peek('n')) {
      if (!s.consumeWord("null")) {
        return false;
      }
    } else if (bit == 1) {
      if (!s.integer(out.t)) {
        return false;
      }
    } else if (bit == 2) {
      if (!s.consume('"') || !s.string(out.stream, streamScratch)) {
        return false;
      }
    } else if (!s.consume('"') || !s.string(out.msg, msgScratch)) {
      return false;
    }
    if (!s.consumeToken(',')) {
      return s.consume('}'); // the blanks are behind
    }
  }
}

} // namespace

bool decodeLogEventFast(std::string_view data, LogEvent& out) {
  Fields fields;
  std::string streamScratch;
  std::string msgScratch;
  if (!scanCommonShape(data, fields, streamScratch, msgScratch)) {
    return false;
  }
  out.T = fields.t;
  out.Stream.assign(fields.stream);
  out.Msg.assign(fields.msg);
  return true;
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

bool LogEventDecoder::decodeCompact(std::string_view text, std::size_t& used,
                                    char* messageOut) {
  detail::Fields fields;
  detail::Scanner scanner(text);
  if (!scanner.compactObject(fields, streamScratch_, messageScratch_,
                             messageOut)) {
    return false;
  }
  used = scanner.position();
  time_ = fields.t;
  message_ = fields.msg;
  return true;
}

bool LogEventDecoder::decode(std::string_view data) {
  detail::Fields fields;
  if (detail::scanCommonShape(data, fields, streamScratch_, messageScratch_)) {
    time_ = fields.t;
    message_ = fields.msg;
    return true;
  }
  general_.T = 0;
  general_.Stream.clear();
  general_.Msg.clear();
  if (!detail::decodeLogEventGeneral(data, general_)) {
    return false;
  }
  time_ = general_.T;
  message_ = general_.Msg;
  return true;
}

} // namespace kmr::client
