// JSON as kmr reads and writes it. Reading: the first value of the input is
// taken and whatever follows never changes it; a strictly valid document
// reads as an outside JSON library reads it; member lookup and the typed
// readers obey the reading rules (exact name first, then without regard to
// case, the later of equals; null leaves a field alone; wrong types and
// fractions fail). Writing: strings
// cut from the input are written through the writer and the indented file
// layout; the text must parse back to the same strings (bad UTF-8 as U+FFFD,
// one per byte) and never hold a raw <, >, &, control byte, U+2028 or U+2029.
#include "platform/text/json.h"
#include "reference.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace {

using kmr::fuzz::check;
namespace json = kmr::platform::json;
using Value = nlohmann::json;

// A document as the outside library holds it (a member named twice keeps
// its later value, as there).
class ToLibrary final : public json::Events {
public:
  Value result;
  bool value(json::Kind kind, std::string_view text) override {
    switch (kind) {
    case json::Kind::string:
      return place(Value(std::string(text)));
    case json::Kind::number: {
      // A number past what the library holds is kept as its text.
      Value n = Value::parse(text, nullptr, /*allow_exceptions=*/false);
      return place(n.is_discarded() ? Value("number " + std::string(text))
                                    : std::move(n));
    }
    case json::Kind::boolean:
      return place(Value(text == "true"));
    default:
      return place(Value());
    }
  }
  bool beginObject() override { return open(Value::object()); }
  bool beginArray() override { return open(Value::array()); }
  bool key(std::string_view name) override {
    name_ = name;
    return true;
  }
  bool endObject() override { return close(); }
  bool endArray() override { return close(); }

private:
  bool place(Value v) {
    if (open_.empty()) {
      result = std::move(v);
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(v));
    } else {
      (*open_.back())[name_] = std::move(v);
    }
    return true;
  }
  bool open(Value v) {
    Value* at = nullptr;
    if (open_.empty()) {
      result = std::move(v);
      at = &result;
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(v));
      at = &open_.back()->back();
    } else {
      at = &((*open_.back())[name_] = std::move(v));
    }
    open_.push_back(at);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::vector<Value*> open_;
  std::string name_;
};

Value library(const json::Value& value) {
  ToLibrary builder;
  json::replay(value, builder);
  return std::move(builder.result);
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

bool fitsInt64(const Value& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer();
}

bool ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The member a field named `name` reads, by the rules written plainly: the
// last member of that very name, else the last whose name differs only in
// ASCII letter case. Only asked when every name is ASCII.
const json::Value* chosen(const json::Value& object, std::string_view name) {
  const json::Value* exact = nullptr;
  const json::Value* folded = nullptr;
  for (const auto& m : json::members(object)) {
    if (m.name == name) {
      exact = &m.value;
    } else if (asciiLower(m.name) == asciiLower(name)) {
      folded = &m.value;
    }
  }
  return exact != nullptr ? exact : folded;
}

void checkMember(const json::Value& object, const std::string& key,
                 bool allAscii) {
  for (const std::string& name : {key, asciiUpper(key)}) {
    const json::Value* found = json::member(object, name);
    if (allAscii) {
      check(found == chosen(object, name),
            "the exact name wins, then the later without regard to case", name);
    }
  }
  const json::Value* picked = json::member(object, key);
  check(picked != nullptr, "a member's own name finds it", key);
  const Value exact = library(*picked);

  const json::ObjectReader reader(object, "fuzz");
  std::string text = "unchanged";
  const bool textOk = reader.string(key, text).has_value();
  check(textOk == (exact.is_string() || exact.is_null()),
        "a string member reads exactly when it is a string or null", key);
  if (textOk) {
    check(text == (exact.is_null() ? "unchanged" : exact.get<std::string>()),
          "a string member reads as its value", key);
  }

  std::int64_t number = 42;
  const bool numberOk = reader.integer(key, number).has_value();
  const bool integral = exact.is_number_integer() &&
                        (!exact.is_number_unsigned() ||
                         exact.get<std::uint64_t>() <=
                             static_cast<std::uint64_t>(
                                 std::numeric_limits<std::int64_t>::max()));
  check(numberOk == (exact.is_null() || integral),
        "an integer member reads exactly when it is a 64-bit integer", key);
  if (numberOk && !exact.is_null()) {
    check(number == exact.get<std::int64_t>(), "an integer reads as its value",
          key);
  } else if (numberOk) {
    check(number == 42, "null leaves an integer field alone", key);
  }

  std::vector<std::string> list{"unchanged"};
  const bool listOk = reader.strings(key, list).has_value();
  bool stringItems = exact.is_array();
  if (stringItems) {
    for (const Value& item : exact) {
      stringItems = stringItems && (item.is_string() || item.is_null());
    }
  }
  check(listOk == (exact.is_null() || stringItems),
        "a list member reads exactly when it holds strings", key);
}

void checkReading(std::string_view input) {
  const auto parsed = json::parseFirst(input);
  if (!parsed) {
    const std::string& message = parsed.error().message();
    check(!message.empty() && message.find('\n') == std::string::npos,
          "a decoding error is one non-empty line", message);
    check(!Value::accept(input), "a valid document is read", input);
    return;
  }
  const Value value = library(*parsed);
  if (Value::accept(input)) {
    check(value == Value::parse(input), "a valid document reads as itself",
          input);
  }
  std::string longer(input);
  longer += " \x01]]} trailing";
  const auto again = json::parseFirst(longer);
  check(again && library(*again) == value,
        "what follows the first value is ignored", input);
  const std::string dumped =
      value.dump(-1, ' ', false, Value::error_handler_t::replace);
  const auto reread = json::parseFirst(dumped);
  check(reread && library(*reread) == value, "a value reads back from its dump",
        dumped);

  const json::ObjectReader reader(*parsed, "fuzz");
  check(reader.check().has_value() == (value.is_object() || value.is_null()),
        "only an object or null is a record", input);
  if (!value.is_object()) {
    return;
  }
  const auto members = json::members(*parsed);
  bool allAscii = true;
  for (const auto& m : members) {
    allAscii = allAscii && ascii(m.name);
  }
  std::size_t count = 0;
  for (const auto& m : members) {
    if (++count > 8) {
      break;
    }
    checkMember(*parsed, std::string(m.name), allAscii);
  }
}

void checkWritten(std::string_view text) {
  check(kmr::fuzz::validUtf8(text), "written JSON is valid UTF-8", text);
  for (const char c : text) {
    check(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' &&
              c != '&',
          "written JSON has no raw control or HTML characters", text);
  }
  check(text.find("\xE2\x80\xA8") == std::string_view::npos &&
            text.find("\xE2\x80\xA9") == std::string_view::npos,
        "written JSON has no raw line or paragraph separator", text);
  check(Value::accept(text), "written JSON is one strict document", text);
}

void checkWriting(std::string_view input) {
  std::vector<std::string_view> strings = kmr::fuzz::split(input, '\0');
  if (strings.size() > 32) {
    strings.resize(32);
  }
  std::string out;
  json::Writer w(out);
  w.beginObject().key("list").beginArray();
  for (const auto s : strings) {
    w.string(s);
  }
  w.endArray().key("byName").beginObject();
  std::set<std::string> keys;
  std::vector<std::pair<std::string, std::string>> members;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (keys.insert(kmr::fuzz::replaceInvalid(strings[i])).second) {
      w.key(strings[i]).string(std::to_string(i));
      members.emplace_back(strings[i], strings[strings.size() - 1 - i]);
    }
  }
  w.endObject().endObject();
  checkWritten(out);

  const auto back = json::parseFirst(out);
  check(back.has_value(), "written JSON reads back", out);
  const Value written = library(*back);
  const Value& list = written.at("list");
  check(list.size() == strings.size(), "every string is written", out);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    check(list[i].get<std::string>() == kmr::fuzz::replaceInvalid(strings[i]),
          "a written string reads back", out);
    // Names that meet once made valid UTF-8 were written once, for the
    // first of them.
    const auto index = std::stoul(written.at("byName")
                                      .at(kmr::fuzz::replaceInvalid(strings[i]))
                                      .get<std::string>());
    check(index <= i && kmr::fuzz::replaceInvalid(strings[index]) ==
                            kmr::fuzz::replaceInvalid(strings[i]),
          "a written name reads back", out);
  }

  const std::string file = json::indentedStringObject(members);
  check(members.empty()
            ? file == "{}"
            : file.starts_with("{\n  \"") && file.ends_with("\"\n}"),
        "the file layout opens and closes as fixed", file);
  std::string flat = file;
  std::erase(flat, '\n'); // the layout's own line feeds are its only ones
  checkWritten(flat);
  const auto fileBack = json::parseFirst(file);
  check(fileBack.has_value(), "the file layout reads", file);
  const Value fileValue = library(*fileBack);
  check(fileValue.size() == members.size(), "the file layout reads back", file);
  for (const auto& [name, value] : members) {
    check(fileValue.at(kmr::fuzz::replaceInvalid(name)).get<std::string>() ==
              kmr::fuzz::replaceInvalid(value),
          "a file member reads back", file);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input = kmr::fuzz::bytes(data, size);
  checkReading(input);
  checkWriting(input);
  return 0;
}
