#pragma once

#include "platform/base/error.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// JSON as kmr reads and writes it.
//
// Reading: only the first JSON value of a text is read and whatever follows is
// ignored; members with other names are ignored; a member name matches a
// field without regard to letter case, an exact match winning; an absent or
// null member leaves its field as it was; a value of the wrong JSON type (a
// fraction for an integer included) fails the decoding.
//
// Writing: compact, UTF-8; "<", ">", "&", U+2028 and U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028, \u2029; other control characters as \b \f
// \n \r \t or \u00XX (lowercase hex); invalid UTF-8 as \ufffd. Records are
// written in field order, maps in ascending byte order of their keys.
namespace kmr::platform::json {

// A JSON value: a whole document or a part of one (an element, a member),
// only ever seen by reference and valid as long as its Document. What it
// holds is read through the functions below; the JSON library behind them
// stays inside the platform layer (json_native.h).
class Value;

// The owner of a parsed JSON value; it stands for its value where a
// `const Value&` is expected.
class Document {
public:
  Document(); // JSON null
  Document(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(const Document& other);
  Document& operator=(Document&& other) noexcept;
  ~Document();

  const Value& value() const;
  operator const Value&() const { return value(); }

private:
  friend class DocumentAccess;
  // The library's value itself, in place: a document costs no allocation of
  // its own.
  alignas(8) std::byte storage_[16];
};

// Parses the first JSON value of `text`. An empty (or all-blank) text fails
// with "EOF", a text that ends inside the value with "unexpected EOF", other
// syntax errors with a one-line message.
Result<Document> parseFirst(std::string_view text);

bool isNull(const Value& value);
bool isArray(const Value& value);
bool isObject(const Value& value);

// The JSON type of `value` as the errors about a whole list or map name it:
// "null", "boolean", "number", "string", "array" or "object".
std::string typeName(const Value& value);

// The number of elements of the array `value` (0 for any other value), and
// the element at `index` (below that number).
std::size_t arraySize(const Value& value);
const Value& element(const Value& array, std::size_t index);

// A member of an object: its name and its value.
struct Member {
  std::string_view name;
  const Value& value;
};

// The members of `object` in ascending byte order of their names; none when
// it is not an object.
std::vector<Member> members(const Value& object);

// The member of `object` named `name` by the reading rules, or nullptr (also
// when `object` is not an object).
const Value* member(const Value& object, std::string_view name);

// Reads members of one JSON object into fields by the reading rules. Reading
// a value that is JSON null succeeds and changes nothing; reading from a
// value that is neither an object nor null fails.
class ObjectReader {
public:
  // `what` names the destination in error messages ("deviceCode").
  ObjectReader(const Value& value, std::string_view what);
  // Each call leaves `field` unchanged when the member is absent or null and
  // fails when the member has another JSON type.
  Status string(std::string_view name, std::string& field) const;
  Status integer(std::string_view name, std::int64_t& field) const;
  Status strings(std::string_view name, std::vector<std::string>& field) const;
  // The member itself, for nested records; nullptr when absent or null.
  const Value* value(std::string_view name) const;
  Status check() const; // fails when the value is neither an object nor null

private:
  const Value& value_;
  std::string what_;
};

// A member name and the field it is read into.
using StringField = std::pair<const char*, std::string*>;
using IntegerField = std::pair<const char*, std::int64_t*>;

// Reads the text members `strings`, then the integer members `integers`, of
// `value` into their fields by the rules of ObjectReader, stopping at the
// first that fails; `what` names the destination in error messages.
Status readFields(const Value& value, std::string_view what,
                  std::initializer_list<StringField> strings,
                  std::initializer_list<IntegerField> integers = {});

// The events of one JSON text, for a reply read without building a
// document (one that grows with the request: its memory is then what the
// reader keeps of it). Scalars come as value(): `type` is the name the
// type errors use ("null", "bool", "number", "string"), `text` the string's
// decoded text (empty for the others). A handler returns false to stop the
// parse; parseEvents then returns success, the handler keeping its reason.
class Events {
public:
  virtual ~Events() = default;
  virtual bool value(std::string_view type, std::string_view text) = 0;
  virtual bool beginObject() = 0;
  virtual bool key(std::string_view name) = 0;
  virtual bool endObject() = 0;
  virtual bool beginArray() = 0;
  virtual bool endArray() = 0;
};

// Reads the first JSON value of `text` into `events`, with parseFirst's
// rules for bytes that are no UTF-8 and its syntax errors.
Status parseEvents(std::string_view text, Events& events);

// A JSON text read as parseEvents reads it, but handed over in pieces as
// they arrive (a reply read from the network): the events come as the
// pieces are parsed, so what is held of the text is a window of about two
// MiB, however long it is. Bytes that are no UTF-8 read the same however
// the text is cut into pieces. The parse runs on a thread of its own,
// started by the first piece: `events` is called there, one call at a
// time, and must outlive the feed.
class EventFeed {
public:
  explicit EventFeed(Events& events);
  // Ends a parse still running, as if the text ended, and waits for it.
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // The next piece of the text. It waits while the parse is far behind.
  // Returns false once the parse has ended (its first value read, a syntax
  // error, a handler's stop): the rest of the text is not parsed, and need
  // not be fed unless the error for the whole text is wanted.
  bool feed(std::string_view piece);
  // The end of the text: waits for the parse and returns what parseEvents
  // returns for the text fed.
  Status finish();

private:
  class Parse;
  std::unique_ptr<Parse> parse_;
};

// The error text of a member of the wrong type, as the readers above word
// it: `json: cannot unmarshal <found> into field "<what>.<name>" of type
// <type>`.
std::string fieldTypeError(std::string_view found, std::string_view what,
                           std::string_view name, std::string_view type);

// Appends `text` as a JSON string (quotes included) by the writing rules.
void appendString(std::string& out, std::string_view text);

// The number of bytes appendString appends for `text`: a text of plain
// characters is counted without being written.
std::size_t stringSize(std::string_view text);

// A small streaming writer for compact JSON; it places commas and colons.
class Writer {
public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);

private:
  void separate();
  Writer& open(char bracket);
  Writer& close(char bracket);
  std::string& out_;
  std::vector<bool> first_; // one entry per open object or array
  bool afterKey_ = false;
};

// The indented layout of kmr's local files: "{\n", one line per member
// (two spaces, "name": "value"), lines joined by ",\n", then "\n}" with no
// line feed after the brace. Members are written in the order given.
std::string indentedStringObject(
    const std::vector<std::pair<std::string, std::string>>& members);

} // namespace kmr::platform::json
