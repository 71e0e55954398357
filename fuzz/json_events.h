/*
 * Turns a scan into text that can be compared: each event appends one tagged entry to a string,
 * which is returned with the error message and the scanner's offset. `{"a":1}` gives the entries
 * `{`, `k a`, `n 1` and `}`.
 */
#pragma once

// The JSON scanner's result in the reference reader's terms (reference.h),
// for the targets that compare them.
#include "platform/text/json.h"
#include "reference.h"

#include <span>
#include <string>

namespace kmr::fuzz {

class EventLines final : public platform::json::Events {
public:
  std::string lines;
  bool value(platform::json::Kind kind, std::string_view text) override {
    using platform::json::Kind;
    // The tags keep the string `1` (`s 1`) apart from the number 1 (`n 1`).
    switch (kind) {
    case Kind::string:
      return add("s " + std::string(text));
    case Kind::number:
      return add("n " + std::string(text));
    default:
      return add(std::string(text));
    }
  }
  bool beginObject() override { return add("{"); }
  bool key(std::string_view name) override {
    return add("k " + std::string(name));
  }
  bool endObject() override { return add("}"); }
  bool beginArray() override { return add("["); }
  bool endArray() override { return add("]"); }

private:
  bool add(const std::string& line) {
    lines += line;
    lines += '\n';
    return true;
  }
};

// `text` scanned in pieces cut at `cuts` (ascending places).
inline JsonRead scanned(std::string_view text,
                        std::span<const std::size_t> cuts) {
  EventLines events;
  platform::json::Scanner scanner(events);
  std::size_t from = 0;
  // With `[12]` and a cut at 2, the pieces are `[1` and `2]`. A repeated cut feeds an empty piece;
  // one past the end makes substr throw.
  for (const std::size_t cut : cuts) {
    scanner.feed(text.substr(from, cut - from));
    from = cut;
  }
  scanner.feed(text.substr(from));
  const auto status = scanner.finish();
  // On failure the entries gathered before the error are still returned.
  return {events.lines, status ? "" : status.error().message(),
          scanner.offset()};
}

} // namespace kmr::fuzz
