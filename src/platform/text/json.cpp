#include "platform/text/json.h"

#include "platform/text/json_native.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <istream>
#include <limits>
#include <mutex>
#include <optional>
#include <streambuf>
#include <system_error>
#include <thread>

namespace kmr::platform::json {

namespace {

// Replies may carry bytes that are not valid UTF-8 inside strings; they are
// read as U+FFFD (one per bad byte) instead of failing the whole reply.
// Outside strings any non-ASCII byte is a syntax error either way.
std::string_view sanitize(std::string_view text, std::string& storage) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const auto d = utf8::decode(text, at);
    if (d.rune == utf8::kRuneError && d.width == 1) {
      break;
    }
    at += d.width;
  }
  if (at == text.size()) {
    return text;
  }
  storage.assign(text.substr(0, at));
  while (at < text.size()) {
    const auto d = utf8::decode(text, at);
    if (d.rune == utf8::kRuneError && d.width == 1) {
      utf8::append(storage, utf8::kRuneError);
    } else {
      storage.append(text.substr(at, d.width));
    }
    at += d.width;
  }
  return storage;
}

// A byte in single quotes as the decoder's messages show it.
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

// Where the offending character stands, in the decoder's own words.
// `what` is the library's message, `token` the text of the broken token.
std::string syntaxContext(std::string_view what, std::string_view token) {
  struct Pair {
    std::string_view needle;
    std::string_view context;
  };
  // A malformed token of more than one character is named after the token;
  // otherwise the message says what the parser was looking for.
  static constexpr std::array<Pair, 4> kInToken{{
      {"control character", "in string literal"},
      {"after backslash", "in string escape code"},
      {"4 hex digits", "in \\u hexadecimal character escape"},
      {"surrogate", "in \\u hexadecimal character escape"},
  }};
  static constexpr std::array<Pair, 5> kLookingFor{{
      {"parsing object key", "looking for beginning of object key string"},
      {"parsing object separator", "after object key"},
      {"parsing object", "after object key:value pair"},
      {"parsing array", "after array element"},
      {"parsing value", "looking for beginning of value"},
  }};
  for (const auto& pair : kInToken) {
    if (what.find(pair.needle) != std::string_view::npos) {
      return std::string(pair.context);
    }
  }
  if (token.size() > 1 && what.find("invalid number") != std::string::npos) {
    return "in numeric literal";
  }
  if (token.size() > 1 && what.find("invalid literal") != std::string::npos) {
    for (const std::string_view literal : {"true", "false", "null"}) {
      if (literal.front() == token.front() && token.size() <= literal.size()) {
        return fmt::format("in literal {} (expecting '{}')", literal,
                           literal[token.size() - 1]);
      }
    }
  }
  for (const auto& pair : kLookingFor) {
    if (what.find(pair.needle) != std::string_view::npos) {
      return std::string(pair.context);
    }
  }
  return "in JSON value";
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The message of the syntax error the library reported as `what` at
// `position` of a text of `size` bytes, `lastToken` being the last token it
// read: `allBlank` tells whether the text is all white space, `before` is
// its byte at `position` - 1 (when there is one).
std::string syntaxErrorText(std::size_t size, bool allBlank,
                            unsigned char before, std::size_t position,
                            std::string_view what, std::string_view lastToken) {
  // The lexer counts the end of input as one more character read.
  if (position > size ||
      what.find("unexpected end of input") != std::string_view::npos) {
    return allBlank ? "EOF" : "unexpected EOF";
  }
  // A well-formed token in the wrong place is reported by its first
  // character; a malformed one by the character that broke it.
  // The library keeps no token text for punctuation, which ends where
  // the error is reported.
  unsigned char bad = 0;
  if (what.find(" - unexpected ") != std::string_view::npos &&
      what.find(" - unexpected '") == std::string_view::npos &&
      !lastToken.empty()) {
    bad = static_cast<unsigned char>(lastToken.front());
  } else if (position > 0) {
    bad = before;
  }
  return fmt::format("invalid character {} {}", quoteByte(bad),
                     syntaxContext(what, lastToken));
}

// The same for an error in `text`, the whole text that was parsed.
std::string syntaxErrorText(std::string_view text, std::size_t position,
                            std::string_view what, std::string_view lastToken) {
  const unsigned char before =
      position > 0 && position <= text.size()
          ? static_cast<unsigned char>(text[position - 1])
          : 0;
  return syntaxErrorText(text.size(), blank(text), before, position, what,
                         lastToken);
}

// What a document may cost in memory while it is built. A reply of 32 MiB
// in any shape a real reply has needs well under this; a reply made of tiny
// values ("[{},{},...]", every one a heap object) would need tens of times
// its size, and stops here instead.
constexpr std::size_t kMaxDocumentBytes = 128 * 1024 * 1024;

// Builds the document through the library's event interface and keeps the
// details of the first syntax error, which the library reports only there.
// It also adds up what the document costs in memory, by the library's layout
// (a 16-byte value per element, a heap object for each object, array and
// string, a tree node per member), and stops past kMaxDocumentBytes.
class Sax {
public:
  explicit Sax(Native& result) : result_(result) {}

  bool null() { return charge(0) && place(nullptr); }
  bool boolean(bool v) { return charge(0) && place(v); }
  bool number_integer(Native::number_integer_t v) {
    return charge(0) && place(v);
  }
  bool number_unsigned(Native::number_unsigned_t v) {
    return charge(0) && place(v);
  }
  bool number_float(Native::number_float_t v, const std::string& /*raw*/) {
    return charge(0) && place(v);
  }
  bool string(std::string& v) {
    return charge(kHeapString + heapText(v)) && place(std::move(v));
  }
  bool binary(Native::binary_t& v) {
    return charge(kHeapString + v.size()) &&
           place(Native::binary(std::move(v)));
  }
  bool start_object(std::size_t /*n*/) {
    if (!charge(kHeapObject + kDepth)) {
      return false;
    }
    inArray_.push_back(false);
    open_.push_back(place(Native::value_t::object));
    return true;
  }
  bool key(std::string& v) {
    // The member's tree node, which holds its name and its value. A name
    // given twice keeps the later value.
    if (!add(kMemberNode + heapText(v))) {
      return false;
    }
    member_ = &open_.back()->get_ref<Native::object_t&>()[v];
    return true;
  }
  bool end_object() {
    inArray_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*n*/) {
    if (!charge(kHeapArray + kDepth)) {
      return false;
    }
    inArray_.push_back(true);
    open_.push_back(place(Native::value_t::array));
    return true;
  }
  bool end_array() {
    inArray_.pop_back();
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const Native::exception& ex) {
    failed_ = true;
    position_ = position;
    lastToken_ = lastToken;
    what_ = ex.what();
    return false;
  }

  bool failed() const { return failed_ || tooLarge_; }

  // The error message for `text`, the text that was parsed.
  std::string message(std::string_view text) const {
    if (tooLarge_) {
      return "json: value too large to decode";
    }
    return syntaxErrorText(text, position_, what_, lastToken_);
  }

private:
  // Heap blocks with the allocator's overhead; an element of an array counts
  // twice its 16 bytes, for the spare room of a growing vector.
  static constexpr std::size_t kHeapString = 48;
  static constexpr std::size_t kHeapObject = 64;
  static constexpr std::size_t kHeapArray = 40;
  static constexpr std::size_t kMemberNode = 96;
  static constexpr std::size_t kArrayElement = 32;
  static constexpr std::size_t kDepth = 8; // the builder's stack
  static std::size_t heapText(const std::string& text) {
    return text.size() < 16 ? 0 : text.size() + 17;
  }

  // A value in its place: an array element, a member's value (its node is
  // charged with the name) or the document itself.
  bool charge(std::size_t bytes) {
    const bool element = !inArray_.empty() && inArray_.back();
    return add(bytes + (element ? kArrayElement : 0));
  }
  bool add(std::size_t bytes) {
    used_ += bytes;
    if (used_ > kMaxDocumentBytes) {
      tooLarge_ = true;
      return false;
    }
    return true;
  }

  // Puts `v` where the document goes on: the whole document, the next
  // element of the open array or the value of the member just named.
  template <typename V> Native* place(V&& v) {
    if (open_.empty()) {
      result_ = Native(std::forward<V>(v));
      return &result_;
    }
    if (open_.back()->is_array()) {
      return &open_.back()->get_ref<Native::array_t&>().emplace_back(
          std::forward<V>(v));
    }
    *member_ = Native(std::forward<V>(v));
    return member_;
  }

  Native& result_;
  std::vector<Native*> open_; // the objects and arrays being filled
  Native* member_ = nullptr;  // the member named last
  std::vector<bool> inArray_; // one entry per open object or array
  std::size_t used_ = 0;
  bool tooLarge_ = false;
  bool failed_ = false;
  std::size_t position_ = 0;
  std::string lastToken_;
  std::string what_;
};

// Lower-case characters that fold further, to the letter they are a form of.
constexpr std::pair<char32_t, char32_t> kExtraFolds[] = {
    {0x017F, U's'},   // long s
    {0x03C2, 0x03C3}, // final sigma
    {0x03D0, 0x03B2}, // beta symbol
    {0x03D1, 0x03B8}, // theta symbol
    {0x03D5, 0x03C6}, // phi symbol
    {0x03D6, 0x03C0}, // pi symbol
    {0x03F0, 0x03BA}, // kappa symbol
    {0x03F1, 0x03C1}, // rho symbol
    {0x03F5, 0x03B5}, // lunate epsilon
    {0x0345, 0x03B9}, // iota subscript
    {0x1FBE, 0x03B9}, // prosgegrammeni
    {0x1E9B, 0x1E61}, // long s with dot above
};

char32_t extraFold(char32_t rune) {
  if (rune < 0x017F) { // the lowest in kExtraFolds: ASCII goes straight on
    return rune;
  }
  for (const auto& [from, to] : kExtraFolds) {
    if (rune == from) {
      return to;
    }
  }
  return rune;
}

// Member names match without regard to case: both sides are lower-cased and
// the few characters whose case forms differ beyond that are folded too.
std::string foldName(std::string_view name) {
  std::string lowered = text::toLower(name);
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t at = 0; at < lowered.size();) {
    const auto d = utf8::decode(lowered, at);
    const char32_t r = extraFold(d.rune);
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out.push_back(lowered[at]);
    } else {
      utf8::append(out, r);
    }
    at += d.width;
  }
  return out;
}

std::string fieldTypeName(const Native& value) {
  switch (value.type()) {
  case Native::value_t::string:
    return "string";
  case Native::value_t::boolean:
    return "bool";
  case Native::value_t::array:
    return "array";
  case Native::value_t::object:
    return "object";
  case Native::value_t::number_float:
  case Native::value_t::number_integer:
  case Native::value_t::number_unsigned:
    return "number";
  default:
    return "value";
  }
}

std::string fieldName(std::string_view what, std::string_view name) {
  return what.empty() ? std::string(name) : fmt::format("{}.{}", what, name);
}

std::unexpected<Error> typeError(std::string_view found, std::string_view what,
                                 std::string_view name, std::string_view type) {
  return fail(
      fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                  found, fieldName(what, name), type));
}

} // namespace

Document::Document() { new (storage_) Native(); }

Document::Document(const Document& other) {
  new (storage_) Native(native(other.value()));
}

Document::Document(Document&& other) noexcept {
  new (storage_) Native(std::move(DocumentAccess::native(other)));
}

Document& Document::operator=(const Document& other) {
  DocumentAccess::native(*this) = native(other.value());
  return *this;
}

Document& Document::operator=(Document&& other) noexcept {
  DocumentAccess::native(*this) = std::move(DocumentAccess::native(other));
  return *this;
}

Document::~Document() { DocumentAccess::native(*this).~Native(); }

const Value& Document::value() const {
  return wrap(*std::launder(reinterpret_cast<const Native*>(storage_)));
}

static_assert(sizeof(Native) <= sizeof(Document) &&
                  alignof(Native) <= alignof(Document),
              "a Document holds the library's value in place");

Result<Document> parseFirst(std::string_view text) {
  std::string storage;
  const std::string_view input = sanitize(text, storage);
  Document document;
  Sax sax(DocumentAccess::native(document));
  try {
    Native::sax_parse(input.begin(), input.end(), &sax,
                      Native::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return fail(fmt::format("json: {}", e.what()));
  }
  if (sax.failed()) {
    return fail(sax.message(input));
  }
  return document;
}

namespace {

// Passes the library's events on, keeping the first syntax error's details
// as Sax does.
class EventSax {
public:
  explicit EventSax(Events& events) : events_(events) {}

  bool null() { return events_.value("null", {}); }
  bool boolean(bool /*v*/) { return events_.value("bool", {}); }
  bool number_integer(Native::number_integer_t /*v*/) {
    return events_.value("number", {});
  }
  bool number_unsigned(Native::number_unsigned_t /*v*/) {
    return events_.value("number", {});
  }
  bool number_float(Native::number_float_t /*v*/, const std::string& /*r*/) {
    return events_.value("number", {});
  }
  bool string(std::string& v) { return events_.value("string", v); }
  bool binary(Native::binary_t& /*v*/) { return events_.value("value", {}); }
  bool start_object(std::size_t /*n*/) { return events_.beginObject(); }
  bool key(std::string& v) { return events_.key(v); }
  bool end_object() { return events_.endObject(); }
  bool start_array(std::size_t /*n*/) { return events_.beginArray(); }
  bool end_array() { return events_.endArray(); }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const Native::exception& ex) {
    failed_ = true;
    position_ = position;
    lastToken_ = lastToken;
    what_ = ex.what();
    return false;
  }

  bool failed() const { return failed_; }
  // Where the first syntax error stands: the lexer's count of characters
  // read, the end of input counting as one.
  std::size_t position() const { return position_; }

  std::string message(std::string_view text) const {
    return syntaxErrorText(text, position_, what_, lastToken_);
  }
  // The message for a text known by its size, whether it is all blank and
  // its byte before the error's position.
  std::string message(std::size_t size, bool allBlank,
                      unsigned char before) const {
    return syntaxErrorText(size, allBlank, before, position_, what_,
                           lastToken_);
  }

private:
  Events& events_;
  bool failed_ = false;
  std::size_t position_ = 0;
  std::string lastToken_;
  std::string what_;
};

} // namespace

Status parseEvents(std::string_view text, Events& events) {
  std::string storage;
  const std::string_view input = sanitize(text, storage);
  EventSax sax(events);
  try {
    Native::sax_parse(input.begin(), input.end(), &sax,
                      Native::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return fail(fmt::format("json: {}", e.what()));
  }
  if (sax.failed()) {
    return fail(sax.message(input));
  }
  return {};
}

namespace {

// How much sanitized text may wait for the parser before feeding waits in
// turn: what a feed holds of a text is about twice this.
constexpr std::size_t kFeedRoom = 1 << 20;

// Whether `rest`, the last bytes of a piece (fewer than 4, the first not
// ASCII), begin a character that the next piece may complete: a valid
// character's first bytes, cut at the end of the piece.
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

// Appends `piece` to `out` as sanitize reads it; the first bytes of a
// character cut at the end of the piece wait in `carry` for the next piece,
// unless `last` (they are bad bytes then), so the text reads the same
// however it was cut.
void sanitizePiece(std::string_view piece, bool last, std::string& carry,
                   std::string& out) {
  std::string joined;
  std::string_view text = piece;
  if (!carry.empty()) {
    joined.swap(carry);
    joined.append(piece);
    text = joined;
  }
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    if (!last && text.size() - at < 4 && cutShort(text.substr(at))) {
      break;
    }
    const auto d = utf8::decode(text, at);
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out.append(text.substr(start, at - start));
      utf8::append(out, utf8::kRuneError);
      ++at;
      start = at;
    } else {
      at += d.width;
    }
  }
  out.append(text.substr(start, at - start));
  carry.assign(text.substr(at));
}

} // namespace

// The parse of a fed text: the library reads the text from this stream
// buffer on a thread of its own, taking what the feeding thread left in
// `pending_` whenever it has read all it held. Two buffers swap places, so
// what is held is at most about 2 * kFeedRoom bytes and a piece.
class EventFeed::Parse final : public std::streambuf {
public:
  explicit Parse(Events& events) : sax_(events) {}
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;
  ~Parse() override { close(); }

  bool feed(std::string_view piece, bool last) {
    scratch_.clear();
    sanitizePiece(piece, last, carry_, scratch_);
    total_ += scratch_.size();
    allBlank_ = allBlank_ && blank(scratch_);
    if (!thread_.joinable() && !stopped_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        // No thread to parse on (the system is out of them): the text
        // cannot be read, and that is the reply's error.
        exception_ = fmt::format("json: cannot start the reader: {}", e.what());
        stopped_ = true;
        return false;
      }
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return stopped_ || pending_.size() < kFeedRoom; });
    if (stopped_) {
      return false;
    }
    const bool wake = pending_.empty();
    pending_.append(scratch_);
    if (wake) {
      changed_.notify_all();
    }
    return true;
  }

  // No more text: waits for the parse to end.
  void close() {
    if (!thread_.joinable()) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  Status result() {
    if (exception_) {
      return fail(*exception_);
    }
    if (sax_.failed()) {
      return fail(sax_.message(total_, allBlank_, before_));
    }
    return {};
  }

protected:
  int_type underflow() override {
    std::unique_lock lock(mutex_);
    if (!current_.empty()) {
      read_ += current_.size();
      lastRead_ = static_cast<unsigned char>(current_.back());
      current_.clear();
    }
    changed_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) {
      setg(nullptr, nullptr, nullptr);
      return traits_type::eof();
    }
    current_.swap(pending_);
    changed_.notify_all(); // room for the feeding thread
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_.front());
  }

private:
  void run() {
    try {
      std::istream in(this);
      Native::sax_parse(in, &sax_, Native::input_format_t::json,
                        /*strict=*/false);
    } catch (const std::exception& e) {
      exception_ = fmt::format("json: {}", e.what());
    }
    // The lexer reads at most one character ahead of the error it reports,
    // so the byte before its position is in the current buffer or is the
    // last one of the buffers before.
    const std::size_t position = sax_.position();
    if (sax_.failed() && position > 0) {
      const std::size_t at = position - 1;
      before_ = at >= read_ && at - read_ < current_.size()
                    ? static_cast<unsigned char>(current_[at - read_])
                    : lastRead_;
    }
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

  EventSax sax_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_:
  std::string pending_;  // sanitized text the parse has not taken yet
  bool closed_ = false;  // the whole text was fed
  bool stopped_ = false; // the parse ended
  // The feeding thread's:
  std::string carry_;     // a character cut at the end of the last piece
  std::string scratch_;   // the last piece, sanitized
  std::size_t total_ = 0; // sanitized bytes fed
  bool allBlank_ = true;
  // The parsing thread's (read by the others once it has ended):
  std::string current_;        // the text the parse is reading
  std::size_t read_ = 0;       // bytes of the texts before current_
  unsigned char lastRead_ = 0; // the last byte of those
  unsigned char before_ = 0;   // the byte before the error's position
  std::optional<std::string> exception_;
};

EventFeed::EventFeed(Events& events)
    : parse_(std::make_unique<Parse>(events)) {}

EventFeed::~EventFeed() = default;

bool EventFeed::feed(std::string_view piece) {
  return parse_->feed(piece, false);
}

Status EventFeed::finish() {
  parse_->feed({}, true);
  parse_->close();
  return parse_->result();
}

std::string fieldTypeError(std::string_view found, std::string_view what,
                           std::string_view name, std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                     found, fieldName(what, name), type);
}

bool isNull(const Value& value) { return native(value).is_null(); }
bool isArray(const Value& value) { return native(value).is_array(); }
bool isObject(const Value& value) { return native(value).is_object(); }

std::string typeName(const Value& value) { return native(value).type_name(); }

std::size_t arraySize(const Value& value) {
  const Native& array = native(value);
  return array.is_array() ? array.size() : 0;
}

const Value& element(const Value& array, std::size_t index) {
  return wrap(native(array)[index]);
}

std::vector<Member> members(const Value& object) {
  std::vector<Member> out;
  const Native& value = native(object);
  if (!value.is_object()) {
    return out;
  }
  out.reserve(value.size());
  for (const auto& [name, item] : value.items()) {
    out.push_back(Member{name, wrap(item)});
  }
  return out;
}

const Value* member(const Value& value, std::string_view name) {
  const Native& object = native(value);
  if (!object.is_object()) {
    return nullptr;
  }
  const auto exact = object.find(name);
  if (exact != object.end()) {
    return &wrap(exact.value());
  }
  const std::string folded = foldName(name);
  for (const auto& [key, item] : object.items()) {
    if (foldName(key) == folded) {
      return &wrap(item);
    }
  }
  return nullptr;
}

ObjectReader::ObjectReader(const Value& value, std::string_view what)
    : value_(value), what_(what) {}

Status ObjectReader::check() const {
  if (native(value_).is_object() || native(value_).is_null()) {
    return {};
  }
  return fail(fmt::format("json: cannot unmarshal {} into value of type {}",
                          fieldTypeName(native(value_)), what_));
}

const Value* ObjectReader::value(std::string_view name) const {
  const Value* found = member(value_, name);
  return found == nullptr || native(*found).is_null() ? nullptr : found;
}

namespace {

// The member `name` of the reader's object when it is present and not null;
// nullptr when it is absent or null; the reader's own error when its value
// is no object.
Result<const Native*> presentMember(const ObjectReader& reader,
                                    std::string_view name) {
  if (auto ok = reader.check(); !ok) {
    return fail(ok.error());
  }
  const Value* present = reader.value(name);
  return present == nullptr ? nullptr : &native(*present);
}

} // namespace

Status ObjectReader::string(std::string_view name, std::string& field) const {
  auto member = presentMember(*this, name);
  if (!member) {
    return fail(member.error());
  }
  if (*member == nullptr) {
    return {};
  }
  const Native* found = *member;
  if (!found->is_string()) {
    return typeError(fieldTypeName(*found), what_, name, "string");
  }
  field = found->get_ref<const std::string&>();
  return {};
}

Status ObjectReader::integer(std::string_view name, std::int64_t& field) const {
  auto member = presentMember(*this, name);
  if (!member) {
    return fail(member.error());
  }
  if (*member == nullptr) {
    return {};
  }
  const Native* found = *member;
  // The parser keeps whole numbers that fit 64 bits as integers; anything
  // with a fraction or an exponent, or too large, arrives as a float and is
  // refused, as is an unsigned value past the signed range.
  if (found->is_number_integer() && !found->is_number_unsigned()) {
    field = found->get<std::int64_t>();
    return {};
  }
  if (found->is_number_unsigned()) {
    const auto u = found->get<std::uint64_t>();
    if (u <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      field = static_cast<std::int64_t>(u);
      return {};
    }
  }
  if (found->is_number()) {
    return typeError("number " + found->dump(), what_, name, "int64");
  }
  return typeError(fieldTypeName(*found), what_, name, "int64");
}

Status ObjectReader::strings(std::string_view name,
                             std::vector<std::string>& field) const {
  auto member = presentMember(*this, name);
  if (!member) {
    return fail(member.error());
  }
  if (*member == nullptr) {
    return {};
  }
  const Native* found = *member;
  if (!found->is_array()) {
    return typeError(fieldTypeName(*found), what_, name, "[]string");
  }
  std::vector<std::string> items;
  items.reserve(found->size());
  for (const auto& item : *found) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return typeError(fieldTypeName(item), what_, name, "string");
    }
  }
  field = std::move(items);
  return {};
}

Status readFields(const Value& value, std::string_view what,
                  std::initializer_list<StringField> strings,
                  std::initializer_list<IntegerField> integers) {
  ObjectReader reader(value, what);
  if (auto ok = reader.check(); !ok) {
    return ok;
  }
  for (const auto& [name, field] : strings) {
    if (auto ok = reader.string(name, *field); !ok) {
      return ok;
    }
  }
  for (const auto& [name, field] : integers) {
    if (auto ok = reader.integer(name, *field); !ok) {
      return ok;
    }
  }
  return {};
}

namespace {

// Bytes that need more than copying: controls, the quote and backslash, the
// HTML-sensitive three, and the start of every non-ASCII character.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' ||
               c == '>' || c == '&';
  }
  return table;
}();

// Whether any of the eight bytes of `word` is special (see kSpecial): a
// test of a whole word at once, exact as a yes or no, so that plain text is
// passed over eight bytes at a time.
bool anySpecial(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto hasByte = [&](unsigned char c) {
    const std::uint64_t x = word ^ (kOnes * c);
    return ((x - kOnes) & ~x & kHigh) != 0;
  };
  const bool control = ((word - kOnes * 0x20) & ~word & kHigh) != 0;
  return (word & kHigh) != 0 || control || hasByte('"') || hasByte('\\') ||
         hasByte('<') || hasByte('>') || hasByte('&');
}

// The position of the first special byte of `text` at or after `at`, or the
// end of `text`.
std::size_t nextSpecial(std::string_view text, std::size_t at) {
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    if (anySpecial(word)) {
      break;
    }
  }
  while (at < text.size() && !kSpecial[static_cast<unsigned char>(text[at])]) {
    ++at;
  }
  return at;
}

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned code) {
  const char esc[] = {'\\',
                      'u',
                      kHex[(code >> 12) & 0xF],
                      kHex[(code >> 8) & 0xF],
                      kHex[(code >> 4) & 0xF],
                      kHex[code & 0xF]};
  out.append(esc, sizeof esc);
}

} // namespace

std::size_t stringSize(std::string_view text) {
  if (nextSpecial(text, 0) == text.size()) {
    return text.size() + 2;
  }
  std::string written;
  appendString(written, text);
  return written.size();
}

void appendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    at = nextSpecial(text, at);
    if (at == text.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const auto d = utf8::decode(text, at);
      const bool invalid = d.rune == utf8::kRuneError && d.width == 1;
      if (!invalid && d.rune != 0x2028 && d.rune != 0x2029) {
        at += d.width;
        continue;
      }
      out.append(text, start, at - start);
      appendU(out, invalid ? 0xFFFD : d.rune);
      at += d.width;
      start = at;
      continue;
    }
    out.append(text, start, at - start);
    switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default:
      appendU(out, c);
      break;
    }
    ++at;
    start = at;
  }
  out.append(text, start, at - start);
  out.push_back('"');
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) {
      out_.push_back(',');
    }
    first_.back() = false;
  }
}

Writer& Writer::open(char bracket) {
  separate();
  out_.push_back(bracket);
  first_.push_back(true);
  return *this;
}

Writer& Writer::close(char bracket) {
  out_.push_back(bracket);
  first_.pop_back();
  return *this;
}

Writer& Writer::beginObject() { return open('{'); }
Writer& Writer::endObject() { return close('}'); }
Writer& Writer::beginArray() { return open('['); }
Writer& Writer::endArray() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  separate();
  appendString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  appendString(out_, text);
  return *this;
}

std::string indentedStringObject(
    const std::vector<std::pair<std::string, std::string>>& members) {
  if (members.empty()) {
    return "{}";
  }
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) {
      out.append(",\n");
    }
    first = false;
    out.append("  ");
    appendString(out, name);
    out.append(": ");
    appendString(out, value);
  }
  out.append("\n}");
  return out;
}

} // namespace kmr::platform::json
