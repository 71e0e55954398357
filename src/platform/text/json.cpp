#include "platform/text/json.h"

#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <optional>

namespace kmr::platform::json {

// One value of a document. The values of a document lie in one array in
// the order of the text, each container followed by its contents, so a
// document of any depth is freed at once and walked without recursion.
class Value {
public:
  Kind kind = Kind::null;
  std::uint32_t count = 0;  // elements or members
  std::uint32_t span = 1;   // values from this one to the end of its contents
  std::uint32_t nameAt = 0; // its member name in the document's text
  std::uint32_t nameSize = 0;
  std::uint32_t textAt = 0; // a string's text or a number's literal
  std::uint32_t textSize = 0;
  const char* base = nullptr; // the document's text

  std::string_view name() const { return {base + nameAt, nameSize}; }
  std::string_view text() const { return {base + textAt, textSize}; }
  const Value* next() const { return this + span; }
};

class Document::Tree {
public:
  std::vector<Value> values;
  std::string text;
};

namespace {

// What a document may cost in memory while it is built: each value twice
// its size (the spare room of a growing array) and its texts. A reply of
// 32 MiB in any shape a real reply has needs well under this; a reply made
// of tiny values ("[{},{},...]") would need several times its size, and
// stops here instead.
constexpr std::size_t kMaxDocumentBytes = 96 * 1024 * 1024;

// Builds a document from the scanner's events.
class Builder final : public Events {
public:
  explicit Builder(Document::Tree& tree) : tree_(tree) {}

  bool value(Kind kind, std::string_view text) override {
    Value* v = add(
        kind, kind == Kind::string || kind == Kind::number ? text.size() : 0);
    if (v == nullptr) {
      return false;
    }
    if (kind == Kind::string || kind == Kind::number) {
      v->textAt = static_cast<std::uint32_t>(tree_.text.size());
      v->textSize = static_cast<std::uint32_t>(text.size());
      tree_.text.append(text);
    } else if (kind == Kind::boolean) {
      v->count = text == "true" ? 1 : 0;
    }
    return true;
  }
  bool beginObject() override { return open(Kind::object); }
  bool beginArray() override { return open(Kind::array); }
  bool key(std::string_view name) override {
    if (!charge(name.size())) {
      return false;
    }
    nameAt_ = static_cast<std::uint32_t>(tree_.text.size());
    nameSize_ = static_cast<std::uint32_t>(name.size());
    tree_.text.append(name);
    return true;
  }
  bool endObject() override { return close(); }
  bool endArray() override { return close(); }

  bool tooLarge() const { return tooLarge_; }

private:
  bool charge(std::size_t bytes) {
    used_ += bytes;
    tooLarge_ = used_ > kMaxDocumentBytes;
    return !tooLarge_;
  }
  Value* add(Kind kind, std::size_t textBytes) {
    if (!charge(2 * sizeof(Value) + textBytes)) {
      return nullptr;
    }
    Value& v = tree_.values.emplace_back();
    v.kind = kind;
    if (!open_.empty()) {
      Value& parent = tree_.values[open_.back()];
      ++parent.count;
      if (parent.kind == Kind::object) {
        v.nameAt = nameAt_;
        v.nameSize = nameSize_;
      }
    }
    return &v;
  }
  bool open(Kind kind) {
    if (add(kind, 0) == nullptr) {
      return false;
    }
    open_.push_back(tree_.values.size() - 1);
    return true;
  }
  bool close() {
    Value& v = tree_.values[open_.back()];
    v.span = static_cast<std::uint32_t>(tree_.values.size() - open_.back());
    open_.pop_back();
    return true;
  }

  Document::Tree& tree_;
  std::vector<std::size_t> open_; // the containers being filled
  std::uint32_t nameAt_ = 0;      // the member named last
  std::uint32_t nameSize_ = 0;
  std::size_t used_ = 0;
  bool tooLarge_ = false;
};

const std::shared_ptr<const Document::Tree>& nullTree() {
  static const auto tree = [] {
    auto t = std::make_shared<Document::Tree>();
    t->values.emplace_back();
    return std::shared_ptr<const Document::Tree>(std::move(t));
  }();
  return tree;
}

} // namespace

Document::Document() : tree_(nullTree()) {}

const Value& Document::value() const { return tree_->values.front(); }

Result<Document> parseFirst(std::string_view text) {
  auto tree = std::make_shared<Document::Tree>();
  Builder builder(*tree);
  Scanner scanner(builder);
  scanner.feed(text);
  if (auto ok = scanner.finish(); !ok) {
    return fail(ok.error());
  }
  if (builder.tooLarge()) {
    return fail("json: value too large to decode");
  }
  tree->text.shrink_to_fit();
  for (Value& v : tree->values) {
    v.base = tree->text.data();
  }
  Document document;
  document.tree_ = std::move(tree);
  return document;
}

std::string_view kindName(Kind kind) {
  switch (kind) {
  case Kind::null:
    return "null";
  case Kind::boolean:
    return "bool";
  case Kind::number:
    return "number";
  case Kind::string:
    return "string";
  case Kind::array:
    return "array";
  case Kind::object:
    return "object";
  }
  return "value";
}

Kind kindOf(const Value& value) { return value.kind; }
bool isNull(const Value& value) { return value.kind == Kind::null; }
bool isArray(const Value& value) { return value.kind == Kind::array; }
bool isObject(const Value& value) { return value.kind == Kind::object; }
std::string_view text(const Value& value) { return value.text(); }

std::string typeName(const Value& value) {
  return value.kind == Kind::boolean ? "boolean"
                                     : std::string(kindName(value.kind));
}

std::vector<const Value*> elements(const Value& array) {
  std::vector<const Value*> out;
  if (array.kind != Kind::array) {
    return out;
  }
  out.reserve(array.count);
  const Value* item = &array + 1;
  for (std::uint32_t i = 0; i < array.count; ++i, item = item->next()) {
    out.push_back(item);
  }
  return out;
}

std::vector<Member> members(const Value& object) {
  std::vector<Member> out;
  if (object.kind != Kind::object) {
    return out;
  }
  out.reserve(object.count);
  const Value* item = &object + 1;
  for (std::uint32_t i = 0; i < object.count; ++i, item = item->next()) {
    out.push_back(Member{item->name(), *item});
  }
  return out;
}

void replay(const Value& value, Events& events) {
  // Per open container: whether it is an object, and its values left.
  std::vector<std::pair<bool, std::uint32_t>> open;
  // A value has been read: it counts against its container, and the last
  // one read closes it, which counts against the one around it.
  auto completed = [&]() {
    while (!open.empty()) {
      if (--open.back().second > 0) {
        return true;
      }
      const bool object = open.back().first;
      open.pop_back();
      if (!(object ? events.endObject() : events.endArray())) {
        return false;
      }
    }
    return true;
  };
  for (const Value* at = &value; at < value.next(); ++at) {
    if (!open.empty() && open.back().first && !events.key(at->name())) {
      return;
    }
    bool go = true;
    switch (at->kind) {
    case Kind::object:
    case Kind::array: {
      const bool object = at->kind == Kind::object;
      if (!(object ? events.beginObject() : events.beginArray())) {
        return;
      }
      if (at->count > 0) {
        open.emplace_back(object, at->count);
        continue;
      }
      go = object ? events.endObject() : events.endArray();
      break;
    }
    case Kind::boolean:
      go = events.value(Kind::boolean, at->count != 0 ? "true" : "false");
      break;
    case Kind::null:
      go = events.value(Kind::null, "null");
      break;
    default:
      go = events.value(at->kind, at->text());
      break;
    }
    if (!go || !completed()) {
      return;
    }
  }
}

namespace {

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

} // namespace

// Member names match without regard to case: both sides are lower-cased and
// the few characters whose case forms differ beyond that are folded too.
std::string foldName(std::string_view name) {
  std::string lowered = text::toLower(name);
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t at = 0; at < lowered.size();) {
    const auto d = utf8::decode(lowered, at);
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out.push_back(lowered[at]);
    } else {
      utf8::append(out, extraFold(d.rune));
    }
    at += d.width;
  }
  return out;
}

NameMatch::NameMatch(std::span<const std::string_view> names)
    : names_(names), exact_(names.size(), false) {
  folded_.reserve(names.size());
  for (const auto name : names) {
    folded_.push_back(foldName(name));
  }
}

int NameMatch::take(std::string_view name) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      exact_[i] = true;
      return static_cast<int>(i);
    }
  }
  const std::string folded = foldName(name);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (folded_[i] == folded) {
      return exact_[i] ? -1 : static_cast<int>(i);
    }
  }
  return -1;
}

void NameMatch::reset() { exact_.assign(names_.size(), false); }

const Value* member(const Value& object, std::string_view name) {
  const Value* found = nullptr;
  if (object.kind != Kind::object) {
    return found;
  }
  const std::string_view names[] = {name};
  NameMatch match(names);
  const Value* item = &object + 1;
  for (std::uint32_t i = 0; i < object.count; ++i, item = item->next()) {
    if (match.take(item->name()) == 0) {
      found = item;
    }
  }
  return found;
}

std::string fieldTypeError(std::string_view found, std::string_view what,
                           std::string_view name, std::string_view type) {
  const std::string field =
      what.empty() ? std::string(name) : fmt::format("{}.{}", what, name);
  return fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                     found, field, type);
}

std::string valueTypeError(std::string_view found, std::string_view what) {
  return fmt::format("json: cannot unmarshal {} into value of type {}", found,
                     what);
}

namespace {

// A JSON number as a 64-bit integer: digits only, in range.
std::optional<std::int64_t> integerOf(std::string_view literal) {
  std::int64_t n = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, n);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return n;
}

} // namespace

// What a record reader holds of one field until the record has ended.
struct RecordReader::State {
  struct Slot {
    bool set = false;
    std::string text;
    std::int64_t integer = 0;
    std::vector<std::string> texts;
    std::optional<std::string> error;
  };

  State(std::string_view what_, std::span<const Field> fields_)
      : what(what_), fields(fields_), names(namesOf(fields_)), match(names),
        slots(fields_.size()) {}

  static std::vector<std::string_view> namesOf(std::span<const Field> fields) {
    std::vector<std::string_view> out;
    out.reserve(fields.size());
    for (const Field& f : fields) {
      out.push_back(f.name);
    }
    return out;
  }

  // The member being read fails with `found` where `type` belongs.
  void typeError(std::string_view found, std::string_view type) {
    Slot& slot = slots[static_cast<std::size_t>(current)];
    if (!slot.error) {
      slot.error = fieldTypeError(
          found, what, fields[static_cast<std::size_t>(current)].name, type);
    }
  }

  // The scalar value of the member being read.
  void scalar(Kind kind, std::string_view text) {
    Slot& slot = slots[static_cast<std::size_t>(current)];
    const auto& into = fields[static_cast<std::size_t>(current)].into;
    if (kind == Kind::null) {
      return;
    }
    if (std::holds_alternative<std::string*>(into)) {
      if (kind != Kind::string) {
        return typeError(kindName(kind), "string");
      }
      slot.text.assign(text);
    } else if (std::holds_alternative<std::int64_t*>(into)) {
      const auto n = kind == Kind::number ? integerOf(text) : std::nullopt;
      if (!n) {
        return typeError(kind == Kind::number ? "number " + std::string(text)
                                              : std::string(kindName(kind)),
                         "int64");
      }
      slot.integer = *n;
    } else if (std::holds_alternative<std::vector<std::string>*>(into)) {
      return typeError(kindName(kind), "[]string");
    }
    slot.set = true;
  }

  std::string what;
  std::span<const Field> fields;
  std::vector<std::string_view> names;
  NameMatch match;
  std::vector<Slot> slots;
  // 0: before the record; 1: among its members; more: inside a member.
  int depth = 0;
  int current = -1;    // the field the member being read fills
  bool inList = false; // in the array of a list of texts
  bool ended = false;
  std::optional<std::string> error; // the value is no record
};

RecordReader::RecordReader(std::string_view what, std::span<const Field> fields)
    : state_(std::make_unique<State>(what, fields)) {}

RecordReader::~RecordReader() = default;

void RecordReader::restart() {
  auto& s = *state_;
  s.match.reset();
  for (auto& slot : s.slots) {
    slot = State::Slot();
  }
  s.depth = 0;
  s.current = -1;
  s.inList = false;
  s.ended = false;
  s.error.reset();
}

Status RecordReader::status() const {
  if (state_->error) {
    return fail(*state_->error);
  }
  for (const auto& slot : state_->slots) {
    if (slot.error) {
      return fail(*slot.error);
    }
  }
  return {};
}

namespace {

const Nested* nestedOf(const Field& field) {
  return std::get_if<Nested>(&field.into);
}

// The Go-style type name of what `field` holds, for type errors.
std::string_view typeFor(const Field& field) {
  if (std::holds_alternative<std::string*>(field.into)) {
    return "string";
  }
  if (std::holds_alternative<std::int64_t*>(field.into)) {
    return "int64";
  }
  return "[]string";
}

} // namespace

bool RecordReader::value(Kind kind, std::string_view text) {
  auto& s = *state_;
  if (s.depth == 0) {
    s.ended = true;
    if (kind != Kind::null) {
      s.error = valueTypeError(kindName(kind), s.what);
    }
    return false;
  }
  if (s.current < 0) {
    return true;
  }
  const Field& field = s.fields[static_cast<std::size_t>(s.current)];
  if (const Nested* nested = nestedOf(field)) {
    // A null member leaves the nested value as reset() made it.
    return (s.depth == 1 && kind == Kind::null) ||
           nested->events->value(kind, text);
  }
  if (s.depth == 1) {
    s.scalar(kind, text);
  } else if (s.depth == 2 && s.inList) {
    auto& slot = s.slots[static_cast<std::size_t>(s.current)];
    if (kind == Kind::string) {
      slot.texts.emplace_back(text);
    } else if (kind == Kind::null) {
      slot.texts.emplace_back();
    } else {
      s.typeError(kindName(kind), "string");
    }
  }
  return true;
}

bool RecordReader::open(Kind kind) {
  auto& s = *state_;
  if (s.depth == 0) {
    if (kind != Kind::object) {
      s.ended = true;
      s.error = valueTypeError(kindName(kind), s.what);
      return false;
    }
    s.depth = 1;
    return true;
  }
  ++s.depth;
  if (s.current < 0) {
    return true;
  }
  const Field& field = s.fields[static_cast<std::size_t>(s.current)];
  if (const Nested* nested = nestedOf(field)) {
    return kind == Kind::object ? nested->events->beginObject()
                                : nested->events->beginArray();
  }
  if (s.depth == 2) {
    if (kind == Kind::array &&
        std::holds_alternative<std::vector<std::string>*>(field.into)) {
      s.inList = true;
    } else {
      s.typeError(kindName(kind), typeFor(field));
    }
  } else if (s.depth == 3 && s.inList) {
    s.typeError(kindName(kind), "string");
  }
  return true;
}

bool RecordReader::close(Kind kind) {
  auto& s = *state_;
  --s.depth;
  if (s.depth == 0) {
    s.ended = true;
    commit();
    return true;
  }
  if (s.current < 0) {
    return true;
  }
  const Field& field = s.fields[static_cast<std::size_t>(s.current)];
  if (const Nested* nested = nestedOf(field)) {
    return kind == Kind::object ? nested->events->endObject()
                                : nested->events->endArray();
  }
  if (s.depth == 1 && s.inList) {
    s.inList = false;
    s.slots[static_cast<std::size_t>(s.current)].set = true;
  }
  return true;
}

bool RecordReader::key(std::string_view name) {
  auto& s = *state_;
  if (s.depth == 1) {
    s.current = s.match.take(name);
    if (s.current >= 0) {
      s.slots[static_cast<std::size_t>(s.current)] = State::Slot();
      const Field& field = s.fields[static_cast<std::size_t>(s.current)];
      if (const Nested* nested = nestedOf(field); nested && nested->reset) {
        nested->reset();
      }
    }
    return true;
  }
  if (s.current >= 0) {
    if (const Nested* nested =
            nestedOf(s.fields[static_cast<std::size_t>(s.current)])) {
      return nested->events->key(name);
    }
  }
  return true;
}

bool RecordReader::beginObject() { return open(Kind::object); }
bool RecordReader::beginArray() { return open(Kind::array); }
bool RecordReader::endObject() { return close(Kind::object); }
bool RecordReader::endArray() { return close(Kind::array); }

// The record has ended: without a type error, its fields take what was read.
void RecordReader::commit() {
  auto& s = *state_;
  if (!status()) {
    return;
  }
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    State::Slot& slot = s.slots[i];
    if (!slot.set) {
      continue;
    }
    std::visit(
        [&](auto& into) {
          using T = std::decay_t<decltype(into)>;
          if constexpr (std::is_same_v<T, std::string*>) {
            *into = std::move(slot.text);
          } else if constexpr (std::is_same_v<T, std::int64_t*>) {
            *into = slot.integer;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>*>) {
            *into = std::move(slot.texts);
          }
        },
        s.fields[i].into);
  }
}

Status readRecord(const Value& value, std::string_view what,
                  std::span<const Field> fields) {
  RecordReader reader(what, fields);
  replay(value, reader);
  return reader.status();
}

Status readRecord(const Value& value, std::string_view what,
                  std::initializer_list<Field> fields) {
  return readRecord(value, what,
                    std::span<const Field>(fields.begin(), fields.size()));
}

ObjectReader::ObjectReader(const Value& value, std::string_view what)
    : value_(value), what_(what) {}

Status ObjectReader::check() const {
  if (value_.kind == Kind::object || value_.kind == Kind::null) {
    return {};
  }
  return fail(valueTypeError(kindName(value_.kind), what_));
}

const Value* ObjectReader::value(std::string_view name) const {
  const Value* found = member(value_, name);
  return found == nullptr || found->kind == Kind::null ? nullptr : found;
}

Status ObjectReader::string(std::string_view name, std::string& field) const {
  return readRecord(value_, what_, {Field{name, &field}});
}

Status ObjectReader::integer(std::string_view name, std::int64_t& field) const {
  return readRecord(value_, what_, {Field{name, &field}});
}

Status ObjectReader::strings(std::string_view name,
                             std::vector<std::string>& field) const {
  return readRecord(value_, what_, {Field{name, &field}});
}

// GCC 12 at -O2 (mingw-w64) takes the std::function of the Nested
// alternative, moved along with a Field, for uninitialized: a false alarm,
// and these fields are never Nested.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Status readFields(const Value& value, std::string_view what,
                  std::initializer_list<StringField> strings,
                  std::initializer_list<IntegerField> integers) {
  std::vector<Field> fields;
  fields.reserve(strings.size() + integers.size());
  for (const auto& [name, field] : strings) {
    fields.push_back(Field{name, field});
  }
  for (const auto& [name, field] : integers) {
    fields.push_back(Field{name, field});
  }
  return readRecord(value, what, fields);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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
