// The JSON scanner fed the same text in random pieces reads it as in one:
// the same events, error and offset, and the same U+FFFD for bytes that are
// no UTF-8 however a character is cut. The first two bytes of the input
// seed the cuts; the rest is the text.
#include "json_events.h"
#include "platform/text/json.h"
#include "reference.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) {
    return 0;
  }
  std::uint32_t seed = (static_cast<std::uint32_t>(data[0]) << 8) | data[1];
  const std::string_view input = kmr::fuzz::bytes(data + 2, size - 2);
  // Cuts at random places, sometimes many close together (a character cut
  // twice), sometimes none.
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (;;) {
    seed = seed * 1103515245U + 12345U;
    const std::size_t step = (seed >> 16) % ((seed & 1U) != 0 ? 4 : 64);
    at += step + 1;
    if (at >= input.size()) {
      break;
    }
    cuts.push_back(at);
  }
  const kmr::fuzz::JsonRead whole = kmr::fuzz::scanned(input, {});
  const kmr::fuzz::JsonRead pieces = kmr::fuzz::scanned(input, cuts);
  kmr::fuzz::check(pieces == whole, "pieces read as the whole text",
                   "pieces: " + pieces.error + "\n" + pieces.events +
                       "whole: " + whole.error + "\n" + whole.events);
  return 0;
}
