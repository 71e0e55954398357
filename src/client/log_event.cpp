#include "client/log_event.h"

#include "platform/text/json.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <charconv>
#include <cstdint>
#include <string>

// Build logs can run to millions of lines. Nearly every line has the one
// compact shape the service writes, {"t":1,"s":"x","m":"y"}, which is read
// by the small scanner below in one pass, a message without escapes being
// a view of the data; every other line goes through the JSON scanner and
// the reading rules, which have the last word.

namespace kmr::client {
namespace detail {
namespace {

namespace json = platform::json;

// What the compact scanner found: each text views the data, or its scratch
// text when it held escapes.
struct Fields {
  std::int64_t t = 0;
  std::string_view stream;
  std::string_view msg;
};

class CompactEvent {
public:
  explicit CompactEvent(std::string_view text) : text_(text) {}

  // The compact shape at the start of the text: members "t" (an integer),
  // "s" and "m" (strings), each at most once, in any order, no blanks, no
  // nulls, no escapes the JSON scanner would refuse or read otherwise.
  // False for anything else, with `out` in no particular state.
  bool read(Fields& out, std::string& streamScratch, std::string& msgScratch) {
    if (!consume('{')) {
      return false;
    }
    unsigned seen = 0;
    for (;;) {
      if (text_.size() - pos_ < 5 || text_[pos_] != '"' ||
          text_[pos_ + 2] != '"' || text_[pos_ + 3] != ':') {
        return false;
      }
      const char name = text_[pos_ + 1];
      pos_ += 4;
      const unsigned bit = name == 't'   ? 1U
                           : name == 's' ? 2U
                           : name == 'm' ? 4U
                                         : 0U;
      if (bit == 0 || (seen & bit) != 0) {
        return false;
      }
      seen |= bit;
      const bool ok = bit == 1U   ? integer(out.t)
                      : bit == 2U ? string(out.stream, streamScratch)
                                  : string(out.msg, msgScratch);
      if (!ok || pos_ == text_.size()) {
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

  // Where the event's closing brace ends.
  std::size_t used() const { return pos_; }

private:
  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A JSON integer that fits 64 bits: no leading zero, no fraction, no
  // exponent. Up to 18 digits cannot overflow and are added up in a plain
  // loop; a longer number is std::from_chars's to judge.
  bool integer(std::int64_t& value) {
    const char* begin = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    const bool negative = *begin == '-';
    const char* digits = negative ? begin + 1 : begin;
    const char* at = digits;
    std::int64_t magnitude = 0;
    while (at != end && at - digits < 18 && isDigit(*at)) {
      magnitude = magnitude * 10 + (*at - '0');
      ++at;
    }
    if (at != end && isDigit(*at)) {
      const auto [ptr, ec] = std::from_chars(begin, end, value);
      if (ec != std::errc()) {
        return false;
      }
      at = ptr;
    } else {
      value = negative ? -magnitude : magnitude;
    }
    if (at == digits || (at - digits > 1 && *digits == '0')) {
      return false;
    }
    if (at != end && (*at == '.' || *at == 'e' || *at == 'E')) {
      return false;
    }
    pos_ += static_cast<std::size_t>(at - begin);
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // A string from its opening quote. Without escapes `value` views the
  // data; otherwise the string is decoded into `scratch`.
  bool string(std::string_view& value, std::string& scratch) {
    if (!consume('"')) {
      return false;
    }
    const std::size_t start = pos_;
    bool copied = false;
    for (;;) {
      const std::size_t run = pos_;
      pos_ = json::plainRunEnd(text_, pos_);
      if (copied) {
        scratch.append(text_, run, pos_ - run);
      }
      if (pos_ == text_.size()) {
        return false;
      }
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        value = copied ? std::string_view(scratch)
                       : text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!copied) {
          scratch.assign(text_, start, pos_ - start);
          copied = true;
        }
        if (!escape(scratch)) {
          return false;
        }
      } else if (c >= 0x80) {
        // Well-formed UTF-8 stands for itself; anything else reads as
        // U+FFFD, which is the JSON scanner's to write.
        const auto d = platform::utf8::decode(text_, pos_);
        if (d.width == 1) {
          return false;
        }
        if (copied) {
          scratch.append(text_, pos_, d.width);
        }
        pos_ += d.width;
      } else {
        return false; // a raw control character
      }
    }
  }

  // One escape from its backslash, decoded onto `out`.
  bool escape(std::string& out) {
    if (text_.size() - pos_ < 2) {
      return false;
    }
    const char c = text_[pos_ + 1];
    pos_ += 2;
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

  bool hex4(char32_t& value) {
    if (text_.size() - pos_ < 4) {
      return false;
    }
    const char* begin = text_.data() + pos_;
    unsigned v = 0;
    const auto [ptr, ec] = std::from_chars(begin, begin + 4, v, 16);
    if (ec != std::errc() || ptr != begin + 4) {
      return false;
    }
    pos_ += 4;
    value = v;
    return true;
  }

  // After "\u": one code point, or a surrogate pair; a lone surrogate is
  // the JSON scanner's to refuse.
  bool unicodeEscape(std::string& out) {
    char32_t code = 0;
    if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) {
      return false;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      char32_t low = 0;
      if (text_.substr(pos_, 2) != "\\u") {
        return false;
      }
      pos_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    platform::utf8::append(out, code);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

} // namespace

bool decodeLogEventFast(std::string_view data, LogEvent& out) {
  Fields fields;
  std::string streamScratch;
  std::string msgScratch;
  if (!CompactEvent(data).read(fields, streamScratch, msgScratch)) {
    return false;
  }
  out.T = fields.t;
  out.Stream.assign(fields.stream);
  out.Msg.assign(fields.msg);
  return true;
}

platform::Status decodeLogEventGeneral(std::string_view data, LogEvent& out) {
  const json::Field fields[] = {
      {"t", &out.T}, {"s", &out.Stream}, {"m", &out.Msg}};
  json::RecordReader reader("logEvent", fields);
  json::Scanner scanner(reader);
  scanner.feed(data);
  if (auto ok = scanner.finish(); !ok) {
    return ok;
  }
  return reader.status();
}

} // namespace detail

platform::Status decodeLogEvent(std::string_view data, LogEvent& out) {
  out = LogEvent();
  if (detail::decodeLogEventFast(data, out)) {
    return {};
  }
  out = LogEvent();
  return detail::decodeLogEventGeneral(data, out);
}

bool LogEventDecoder::decodeCompact(std::string_view text, std::size_t& used) {
  detail::Fields fields;
  detail::CompactEvent event(text);
  if (!event.read(fields, streamScratch_, messageScratch_)) {
    return false;
  }
  used = event.used();
  time_ = fields.t;
  message_ = fields.msg;
  return true;
}

bool LogEventDecoder::decode(std::string_view data) {
  std::size_t used = 0;
  if (decodeCompact(data, used)) {
    return true;
  }
  general_ = LogEvent();
  if (!detail::decodeLogEventGeneral(data, general_)) {
    return false;
  }
  time_ = general_.T;
  message_ = general_.Msg;
  return true;
}

} // namespace kmr::client
