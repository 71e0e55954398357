#include "platform/text/json.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

// The scanner is a state machine that takes one byte at a time (a run of
// plain bytes inside a string at once), so that a text may be cut anywhere
// between pieces. Its syntax errors name the offending byte and what was
// expected there, in fixed words that replies and files are judged by.
namespace kmr::platform::json {

namespace {

bool blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexDigit(unsigned char c) {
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

// A byte in single quotes as the syntax errors show it: the character of
// that code point, escaped as a quoted Go-style string would escape it.
std::string quoteByte(unsigned char c) {
  if (c == '\'') {
    return R"('\'')";
  }
  if (c == '"') {
    return "'\"'";
  }
  std::string one;
  utf8::append(one, c);
  const std::string quoted = text::quote(one);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Whether `rest`, the last bytes of a piece (fewer than 4, the first not
// ASCII), are the first bytes of a well-formed character that the next
// piece may complete.
bool cutShort(std::string_view rest) {
  std::array<char, 4> probe{};
  std::copy(rest.begin(), rest.end(), probe.begin());
  for (std::size_t i = rest.size() + 1; i < probe.size(); ++i) {
    probe[i] = static_cast<char>(0x80);
  }
  // Only the byte right after the cut has a range that depends on the first
  // byte; every later one may be any continuation byte.
  for (int next = 0x80; next <= 0xBF; ++next) {
    probe[rest.size()] = static_cast<char>(next);
    if (utf8::decode(std::string_view(probe.data(), probe.size()), 0).width >
        rest.size()) {
      return true;
    }
  }
  return false;
}

constexpr std::string_view kLiterals[] = {"true", "false", "null"};

} // namespace

class Scanner::Machine {
public:
  explicit Machine(Events& events) : events_(events) {}

  bool feed(std::string_view piece) {
    if (ended()) {
      return false;
    }
    if (!carry_.empty()) {
      // A character cut between pieces: read it whole, with the piece.
      std::string joined = std::move(carry_);
      carry_.clear();
      base_ -= joined.size();
      joined.append(piece);
      run(joined, false);
    } else {
      run(piece, false);
    }
    return !ended();
  }

  Status finish() {
    if (!ended()) {
      run({}, true);
    }
    if (state_ == State::failed) {
      return fail(error_);
    }
    return {};
  }

  std::size_t offset() const { return offset_; }

private:
  enum class State : std::uint8_t {
    value,       // a value begins: the text's, a member's or an element
    arrayFirst,  // after '[': an element or ']'
    objectFirst, // after '{': a key or '}'
    objectKey,   // after ',' in an object: a key
    colon,       // after a key
    objectNext,  // after a member: ',' or '}'
    arrayNext,   // after an element: ',' or ']'
    string,      // inside a string (a key when key_)
    escape,      // after a backslash in a string
    hex,         // in the four digits of \u
    lowEscape,   // after a high surrogate: its low half's backslash
    lowU,        // and its 'u'
    number,      // in a number, at numberStep_
    literal,     // in true, false or null
    done,        // the first value read
    stopped,     // a handler stopped the scan
    failed,      // a syntax error
  };
  // Where a number stands: what it has just read.
  enum class Step : std::uint8_t {
    minus,     // '-': a digit must follow
    zero,      // a leading 0: no digit may follow
    integer,   // integer digits
    dot,       // '.': a digit must follow
    fraction,  // fraction digits
    exponent,  // 'e': a sign or digit must follow
    sign,      // the exponent's sign: a digit must follow
    expDigits, // exponent digits
  };

  bool ended() const {
    return state_ == State::done || state_ == State::stopped ||
           state_ == State::failed;
  }

  void syntaxError(std::size_t at, unsigned char c, std::string_view context) {
    error_ = fmt::format("invalid character {} {}", quoteByte(c), context);
    offset_ = base_ + at;
    state_ = State::failed;
  }

  // A value has been read: the scan goes on after it, or ends with it.
  void afterValue() {
    if (stack_.empty()) {
      state_ = State::done;
    } else {
      state_ = stack_.back() ? State::objectNext : State::arrayNext;
    }
  }

  bool emit(bool go) {
    if (!go) {
      state_ = State::stopped;
    }
    return go;
  }

  // The value whose first byte `c` is at `at`; false when the scan ends.
  bool beginValue(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    switch (c) {
    case '{':
      stack_.push_back(true);
      state_ = State::objectFirst;
      return emit(events_.beginObject());
    case '[':
      stack_.push_back(false);
      state_ = State::arrayFirst;
      return emit(events_.beginArray());
    case '"':
      key_ = false;
      text_.clear();
      state_ = State::string;
      return true;
    case 't':
    case 'f':
    case 'n':
      literal_ = c == 't' ? 0 : c == 'f' ? 1 : 2;
      literalAt_ = 1;
      state_ = State::literal;
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        text_.assign(1, static_cast<char>(c));
        step_ = c == '-' ? Step::minus : c == '0' ? Step::zero : Step::integer;
        state_ = State::number;
        return true;
      }
      syntaxError(at, c, "looking for beginning of value");
      return false;
    }
  }

  bool endContainer(bool object) {
    stack_.pop_back();
    if (!emit(object ? events_.endObject() : events_.endArray())) {
      return false;
    }
    afterValue();
    return state_ != State::done;
  }

  // The number in text_ has ended before the byte at `at` (or the text).
  bool endNumber() {
    if (!emit(events_.value(Kind::number, text_))) {
      return false;
    }
    afterValue();
    return state_ != State::done;
  }

  // One byte of a number; false when the number has ended without it.
  bool numberByte(unsigned char c) {
    const bool digit = c >= '0' && c <= '9';
    switch (step_) {
    case Step::minus:
      if (!digit) {
        return false;
      }
      step_ = c == '0' ? Step::zero : Step::integer;
      break;
    case Step::zero:
    case Step::integer:
      if (digit && step_ == Step::integer) {
        break;
      }
      if (c == '.') {
        step_ = Step::dot;
      } else if (c == 'e' || c == 'E') {
        step_ = Step::exponent;
      } else {
        return false;
      }
      break;
    case Step::dot:
    case Step::fraction:
      if (digit) {
        step_ = Step::fraction;
      } else if (step_ == Step::fraction && (c == 'e' || c == 'E')) {
        step_ = Step::exponent;
      } else {
        return false;
      }
      break;
    case Step::exponent:
      if (c == '+' || c == '-') {
        step_ = Step::sign;
      } else if (digit) {
        step_ = Step::expDigits;
      } else {
        return false;
      }
      break;
    case Step::sign:
    case Step::expDigits:
      if (!digit) {
        return false;
      }
      step_ = Step::expDigits;
      break;
    }
    text_.push_back(static_cast<char>(c));
    return true;
  }

  // Whether a number may end where it stands.
  bool numberComplete() const {
    return step_ == Step::zero || step_ == Step::integer ||
           step_ == Step::fraction || step_ == Step::expDigits;
  }

  // The \u escape of `code` has been read (its last digit at `at`).
  bool escaped(std::size_t at, unsigned char last) {
    if (high_ != 0) {
      if (code_ < 0xDC00 || code_ > 0xDFFF) {
        syntaxError(at, last, "in \\u hexadecimal character escape");
        return false;
      }
      utf8::append(text_,
                   0x10000 + ((high_ - 0xD800) << 10) + (code_ - 0xDC00));
      high_ = 0;
      state_ = State::string;
      return true;
    }
    if (code_ >= 0xDC00 && code_ <= 0xDFFF) {
      syntaxError(at, last, "in \\u hexadecimal character escape");
      return false;
    }
    if (code_ >= 0xD800 && code_ <= 0xDBFF) {
      high_ = code_;
      state_ = State::lowEscape;
      return true;
    }
    utf8::append(text_, code_);
    state_ = State::string;
    return true;
  }

  // A run of string bytes from `at`; returns where it stopped: at the
  // closing quote, a backslash, a control character, or the end.
  std::size_t stringRun(std::string_view text, std::size_t at, bool last) {
    const std::size_t size = text.size();
    for (;;) {
      const std::size_t from = at;
      at = plainRunEnd(text, at);
      text_.append(text.data() + from, at - from);
      if (at == size || static_cast<unsigned char>(text[at]) < 0x80) {
        return at;
      }
      if (!last && size - at < 4 && cutShort(text.substr(at))) {
        carry_.assign(text.substr(at));
        return size;
      }
      const auto d = utf8::decode(text, at);
      if (d.rune == utf8::kRuneError && d.width == 1) {
        utf8::append(text_, utf8::kRuneError);
      } else {
        text_.append(text.data() + at, d.width);
      }
      at += d.width;
    }
  }

  void run(std::string_view text, bool last);

  Events& events_;
  State state_ = State::value;
  std::vector<bool> stack_; // one per open container: true for an object
  std::string text_;        // the string or number being read
  std::string carry_;       // a character cut at the end of the last piece
  bool key_ = false;        // the string is a member name
  Step step_ = Step::integer;
  int literal_ = 0; // in kLiterals
  std::size_t literalAt_ = 0;
  char32_t code_ = 0; // the \u escape being read
  int hexLeft_ = 0;
  char32_t high_ = 0;      // a high surrogate waiting for its low half
  std::size_t base_ = 0;   // bytes of the text before the current piece
  std::size_t offset_ = 0; // where the scan stopped
  std::string error_;
};

void Scanner::Machine::run(std::string_view text, bool last) {
  std::size_t at = 0;
  const std::size_t size = text.size();
  while (at < size) {
    const auto c = static_cast<unsigned char>(text[at]);
    switch (state_) {
    case State::value:
    case State::arrayFirst:
      if (blank(c)) {
        ++at;
        continue;
      }
      if (state_ == State::arrayFirst && c == ']') {
        if (!endContainer(false)) {
          offset_ = base_ + at + 1;
          return;
        }
        ++at;
        continue;
      }
      if (!beginValue(text, at)) {
        offset_ = state_ == State::failed ? offset_ : base_ + at + 1;
        return;
      }
      ++at;
      continue;
    case State::objectFirst:
    case State::objectKey:
      if (blank(c)) {
        ++at;
        continue;
      }
      if (c == '"') {
        key_ = true;
        text_.clear();
        state_ = State::string;
      } else if (c == '}' && state_ == State::objectFirst) {
        if (!endContainer(true)) {
          offset_ = base_ + at + 1;
          return;
        }
      } else {
        syntaxError(at, c, "looking for beginning of object key string");
        return;
      }
      ++at;
      continue;
    case State::colon:
      if (blank(c)) {
        ++at;
        continue;
      }
      if (c != ':') {
        syntaxError(at, c, "after object key");
        return;
      }
      state_ = State::value;
      ++at;
      continue;
    case State::objectNext:
    case State::arrayNext: {
      if (blank(c)) {
        ++at;
        continue;
      }
      const bool object = state_ == State::objectNext;
      if (c == ',') {
        state_ = object ? State::objectKey : State::value;
      } else if (c == (object ? '}' : ']')) {
        if (!endContainer(object)) {
          offset_ = base_ + at + 1;
          return;
        }
      } else {
        syntaxError(at, c,
                    object ? "after object key:value pair"
                           : "after array element");
        return;
      }
      ++at;
      continue;
    }
    case State::string:
      at = stringRun(text, at, last);
      if (at == size) {
        continue;
      }
      if (text[at] == '"') {
        const bool go =
            key_ ? events_.key(text_) : events_.value(Kind::string, text_);
        if (!emit(go)) {
          offset_ = base_ + at + 1;
          return;
        }
        if (key_) {
          state_ = State::colon;
        } else {
          afterValue();
          if (state_ == State::done) {
            offset_ = base_ + at + 1;
            return;
          }
        }
      } else if (text[at] == '\\') {
        state_ = State::escape;
      } else {
        syntaxError(at, static_cast<unsigned char>(text[at]),
                    "in string literal");
        return;
      }
      ++at;
      continue;
    case State::escape: {
      char decoded = 0;
      switch (c) {
      case '"':
      case '\\':
      case '/':
        decoded = static_cast<char>(c);
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        code_ = 0;
        hexLeft_ = 4;
        state_ = State::hex;
        ++at;
        continue;
      default:
        syntaxError(at, c, "in string escape code");
        return;
      }
      text_.push_back(decoded);
      state_ = State::string;
      ++at;
      continue;
    }
    case State::hex: {
      const int digit = hexDigit(c);
      if (digit < 0) {
        syntaxError(at, c, "in \\u hexadecimal character escape");
        return;
      }
      code_ = code_ * 16 + static_cast<char32_t>(digit);
      if (--hexLeft_ == 0 && !escaped(at, c)) {
        return;
      }
      ++at;
      continue;
    }
    case State::lowEscape:
    case State::lowU:
      if (c != (state_ == State::lowEscape ? '\\' : 'u')) {
        syntaxError(at, c, "in \\u hexadecimal character escape");
        return;
      }
      if (state_ == State::lowU) {
        code_ = 0;
        hexLeft_ = 4;
        state_ = State::hex;
      } else {
        state_ = State::lowU;
      }
      ++at;
      continue;
    case State::number:
      if (numberByte(c)) {
        ++at;
        continue;
      }
      if (!numberComplete()) {
        syntaxError(at, c, "in numeric literal");
        return;
      }
      if (!endNumber()) {
        offset_ = base_ + at;
        return;
      }
      continue; // the byte after the number, read again
    case State::literal: {
      const std::string_view word = kLiterals[literal_];
      if (c != static_cast<unsigned char>(word[literalAt_])) {
        syntaxError(at, c,
                    fmt::format("in literal {} (expecting '{}')", word,
                                word[literalAt_]));
        return;
      }
      ++at;
      if (++literalAt_ == word.size()) {
        const Kind kind = literal_ == 2 ? Kind::null : Kind::boolean;
        if (!emit(events_.value(kind, word))) {
          offset_ = base_ + at;
          return;
        }
        afterValue();
        if (state_ == State::done) {
          offset_ = base_ + at;
          return;
        }
      }
      continue;
    }
    case State::done:
    case State::stopped:
    case State::failed:
      return;
    }
  }
  base_ += size;
  offset_ = base_;
  if (!last) {
    return;
  }
  // A number is complete at the end of the text: the text ends with it, or
  // ends inside the containers around it.
  if (state_ == State::number && numberComplete() &&
      (!endNumber() || stack_.empty())) {
    return;
  }
  const bool blankText = state_ == State::value && stack_.empty();
  error_ = blankText ? "EOF" : "unexpected EOF";
  state_ = State::failed;
}

Scanner::Scanner(Events& events)
    : machine_(std::make_unique<Machine>(events)) {}

Scanner::~Scanner() = default;

bool Scanner::feed(std::string_view piece) { return machine_->feed(piece); }

Status Scanner::finish() { return machine_->finish(); }

std::size_t Scanner::offset() const { return machine_->offset(); }

Status parseEvents(std::string_view text, Events& events) {
  Scanner scanner(events);
  scanner.feed(text);
  return scanner.finish();
}

} // namespace kmr::platform::json
