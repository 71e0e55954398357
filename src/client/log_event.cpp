#include "client/log_event.h"

#include "platform/text/json.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
    if constexpr (std::endian::native == std::endian::little) {
      // Sixteen bytes looked at once: the digits among them are counted
      // by one comparison, then valued eight at a time.
      if (left >= 16) {
        const __m128i raw =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits));
        const __m128i offset = _mm_sub_epi8(raw, _mm_set1_epi8('0'));
        const __m128i nine = _mm_set1_epi8(9);
        const auto isDigitMask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset)));
        count = static_cast<std::size_t>(std::countr_one(isDigitMask));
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
#endif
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
#if defined(__SSE2__)
    // As signed bytes, controls and non-ASCII bytes are both below 0x20.
    auto specials = [](__m128i v) {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
          _mm_cmplt_epi8(v, space));
      return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    auto load = [data](std::size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    };
    if (copy != nullptr) {
      for (; i + 16 <= size; i += 16) {
        const __m128i v = load(i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + (i - from)), v);
        if (unsigned hit = specials(v); hit != 0) {
          return i + static_cast<std::size_t>(std::countr_zero(hit));
        }
      }
      for (; i < size && isPlain(data[i]); ++i) {
        copy[i - from] = data[i];
      }
      return i;
    }
    for (; i + 16 <= size; i += 16) {
      if (unsigned hit = specials(load(i)); hit != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(hit));
      }
    }
    if (i < size && size >= 16) {
      // The last bytes through one load that ends at the end of the text.
      const std::size_t base = size - 16;
      unsigned hit = specials(load(base)) >> (i - base);
      return hit != 0 ? i + static_cast<std::size_t>(std::countr_zero(hit))
                      : size;
    }
#else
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
#endif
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

namespace {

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

// The bidirectional controls U+202A to U+202E and U+2066 to U+2069, in
// UTF-8 E2 80 AA-AE and E2 81 A6-A9, at the start of `text`.
bool isBidiControl(std::string_view text) {
  if (text.size() < 3 || static_cast<unsigned char>(text[0]) != 0xE2) {
    return false;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  const auto third = static_cast<unsigned char>(text[2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr std::string_view kShort[] = {"\\a", "\\b", "\\t", "\\n",
                                                "\\v", "\\f", "\\r"};
  if (c >= '\a' && c <= '\r') {
    out.append(kShort[c - '\a']);
    return;
  }
  out.append("\\x");
  appendHex(out, c);
}

} // namespace

void appendForTerminal(std::string& out, std::string_view message,
                       bool keepColours) {
  std::size_t copied = 0; // bytes of `message` already in `out`
  std::size_t i = 0;
  unsigned attributes = 0; // what the colour sequences so far left set
  while (i < message.size()) {
    const auto c = static_cast<unsigned char>(message[i]);
    const bool c0 = (c < 0x20 && c != '\t') || c == 0x7F;
    // C1 controls, U+0080 to U+009F, are 0xC2 followed by 0x80 to 0x9F.
    const bool c1 = c == 0xC2 && i + 1 < message.size() &&
                    static_cast<unsigned char>(message[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(message[i + 1]) >= 0x80;
    const bool bidi = c == 0xE2 && isBidiControl(message.substr(i));
    if (!c0 && !c1 && !bidi) {
      ++i;
      continue;
    }
    if (c == 0x1B && keepColours) {
      if (std::size_t colour = colourSequenceLength(message.substr(i))) {
        attributes =
            applyColourSequence(attributes, message.substr(i + 2, colour - 3));
        i += colour;
        continue;
      }
    }
    out.append(message.substr(copied, i - copied));
    if (bidi) {
      // U+202A-U+202E, U+2066-U+2069: 0xE2, then 0x80 or 0x81, then the
      // low six bits.
      const auto second = static_cast<unsigned char>(message[i + 1]);
      const auto third = static_cast<unsigned char>(message[i + 2]);
      out.append("\\u20");
      appendHex(out, static_cast<unsigned char>((second & 0x3F) << 6 |
                                                (third & 0x3F)));
      i += 3;
    } else if (c1) {
      const auto code = static_cast<unsigned char>(message[i + 1]);
      out.append("\\u00");
      appendHex(out, code);
      i += 2;
    } else {
      appendEscape(out, c);
      i += 1;
    }
    copied = i;
  }
  out.append(message.substr(copied));
  // The next line, kmr's own or the shell's, starts with the terminal's
  // usual colours and attributes.
  if (attributes != 0) {
    out.append("\x1b[0m");
  }
}

} // namespace kmr::client
