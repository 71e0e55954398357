#pragma once

#include "platform/base/error.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// JSON as kmr reads and writes it.
//
// Reading: only the first JSON value of a text is read and whatever follows is
// ignored; members with other names are ignored; a member name matches a
// field without regard to letter case, an exact match winning, and of two
// members that match a field equally well the later counts; an absent or
// null member leaves its field as it was; a value of the wrong JSON type (a
// fraction for an integer included) fails the decoding. Inside strings, a
// byte that is no part of well-formed UTF-8 reads as U+FFFD.
//
// Writing: compact, UTF-8; "<", ">", "&", U+2028 and U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028, \u2029; other control characters as \b \f
// \n \r \t or \u00XX (lowercase hex); invalid UTF-8 as \ufffd. Records are
// written in field order, maps in ascending byte order of their keys.
namespace kmr::platform::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// The name a type error gives a value of `kind` found in a field: "null",
// "bool", "number", "string", "array" or "object".
std::string_view kindName(Kind kind);

// The events of one JSON text. Scalars come as value(): `text` is a string's
// decoded text, a number's literal text, or "true", "false" or "null". A
// handler returns false to stop the scan; the scan then ends without error,
// the handler keeping its reason.
class Events {
public:
  virtual ~Events() = default;
  virtual bool value(Kind kind, std::string_view text) = 0;
  virtual bool beginObject() = 0;
  virtual bool key(std::string_view name) = 0;
  virtual bool endObject() = 0;
  virtual bool beginArray() = 0;
  virtual bool endArray() = 0;
};

// Reads the first JSON value of a text handed over in any number of pieces
// into `events`, as the pieces arrive: what it holds of the text is the
// string or number being read, however long the text is. An empty (or
// all-blank) text fails with "EOF", a text that ends inside the value with
// "unexpected EOF", other syntax errors with a one-line message naming the
// offending character.
class Scanner {
public:
  explicit Scanner(Events& events);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Reads the next piece. Returns false once the scan has ended (its first
  // value read, a syntax error, a handler's stop): the rest of the text is
  // not read.
  bool feed(std::string_view piece);
  // The end of the text: its syntax error, if any.
  Status finish();
  // Where the scan stopped, in bytes of the text: just past the first value,
  // at the offending byte, or at the end of the text.
  std::size_t offset() const;

private:
  class Machine;
  std::unique_ptr<Machine> machine_;
};

// Scans all of `text` at once.
Status parseEvents(std::string_view text, Events& events);

// Where the run of bytes that stand for themselves in a JSON string
// (printable ASCII but the quote and the backslash) starting at `at` ends.
// Strings are most of what a long log holds, so sixteen bytes are tested at
// once where the processor can.
inline std::size_t plainRunEnd(std::string_view text, std::size_t at) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // As signed bytes, controls and non-ASCII bytes are both below 0x20.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; at + 16 <= size; at += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        mask != 0) {
      return at + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
#endif
  while (at < size) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      break;
    }
    ++at;
  }
  return at;
}

// A JSON value: a whole document or a part of one (an element, a member),
// only ever seen by reference and valid as long as its Document.
class Value;

// The owner of a parsed JSON value; it stands for its value where a
// `const Value&` is expected. Copies share the (unchangeable) value.
class Document {
public:
  Document(); // JSON null
  const Value& value() const;
  operator const Value&() const { return value(); }

  class Tree; // the parsed values, in text order

private:
  friend Result<Document> parseFirst(std::string_view text);
  std::shared_ptr<const Tree> tree_;
};

// Parses the first JSON value of `text` with the Scanner's errors. A text
// whose document would take more memory than any real reply needs fails
// with "json: value too large to decode".
Result<Document> parseFirst(std::string_view text);

Kind kindOf(const Value& value);
bool isNull(const Value& value);
bool isArray(const Value& value);
bool isObject(const Value& value);
// A string's text, or a number's literal text ("" for the others).
std::string_view text(const Value& value);

// The JSON type of `value` as the errors about a whole list or map name it:
// "null", "boolean", "number", "string", "array" or "object".
std::string typeName(const Value& value);

// The elements of an array (none for any other value).
std::vector<const Value*> elements(const Value& array);

// A member of an object: its name and its value.
struct Member {
  std::string_view name;
  const Value& value;
};

// The members of `object` in the order of the text, duplicates included;
// none when it is not an object.
std::vector<Member> members(const Value& object);

// The member of `object` that a field named `name` reads, by the reading
// rules; nullptr when there is none or `object` is not an object.
const Value* member(const Value& object, std::string_view name);

// Replays `value` as the events its text gave.
void replay(const Value& value, Events& events);

// Which member of an object a field takes, the reading rules in one place:
// a member whose name is the field's takes it over any other; one whose name
// differs only in letter case takes it unless the field's own name came
// first; of equals, the later counts.
class NameMatch {
public:
  // `names`: the fields' names; they must outlive the match.
  explicit NameMatch(std::span<const std::string_view> names);
  // The field the member `name` now fills (replacing what an earlier member
  // gave it), or -1 when it fills none.
  int take(std::string_view name);
  void reset(); // a new object

private:
  std::span<const std::string_view> names_;
  std::vector<std::string> folded_;
  std::vector<bool> exact_; // whether the field holds its own name's member
};

// The name by which member names match without regard to case.
std::string foldName(std::string_view name);

// A record's member read by the Events of its value, for values that are
// read as they arrive rather than kept (a long list): `reset` is called
// before a later member replaces an earlier one, `events` gets the
// member's value (not when it is null).
struct Nested {
  std::function<void()> reset;
  Events* events = nullptr;
};

// One field of a record: the member name, what it holds and where it goes.
struct Field {
  std::string_view name;
  std::variant<std::string*, std::int64_t*, std::vector<std::string>*, Nested>
      into;
};

// Reads one JSON object into the fields of a record by the reading rules,
// as its events arrive; JSON null reads as an object with no members, any
// other value fails. The fields are written once the object has ended
// without a type error (a Nested member's events go on at once).
class RecordReader final : public Events {
public:
  // `what` names the record in error messages ("deviceCode"); `fields`
  // must outlive the reader.
  RecordReader(std::string_view what, std::span<const Field> fields);
  ~RecordReader() override;
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The type error of the record, if any; success before the record ended
  // too.
  Status status() const;
  // Reads another record into the same fields.
  void restart();

  bool value(Kind kind, std::string_view text) override;
  bool beginObject() override;
  bool key(std::string_view name) override;
  bool endObject() override;
  bool beginArray() override;
  bool endArray() override;

private:
  bool open(Kind kind);
  bool close(Kind kind);
  void commit();
  struct State;
  std::unique_ptr<State> state_;
};

// Reads `value` into `fields` through a RecordReader.
Status readRecord(const Value& value, std::string_view what,
                  std::span<const Field> fields);
Status readRecord(const Value& value, std::string_view what,
                  std::initializer_list<Field> fields);

// Reads members of one JSON object into fields by the reading rules, one
// field at a time. Reading a value that is JSON null succeeds and changes
// nothing; reading from a value that is neither an object nor null fails.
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

// Reads the text members `strings` and the integer members `integers` of
// `value` into their fields as readRecord does; `what` names the
// destination in error messages.
Status readFields(const Value& value, std::string_view what,
                  std::initializer_list<StringField> strings,
                  std::initializer_list<IntegerField> integers = {});

// The error text of a member of the wrong type, as the readers above word
// it: `json: cannot unmarshal <found> into field "<what>.<name>" of type
// <type>`.
std::string fieldTypeError(std::string_view found, std::string_view what,
                           std::string_view name, std::string_view type);

// The error text of a whole value of the wrong type: `json: cannot
// unmarshal <found> into value of type <what>`.
std::string valueTypeError(std::string_view found, std::string_view what);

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
