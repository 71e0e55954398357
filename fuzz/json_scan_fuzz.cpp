// The JSON scanner against a deliberately simple recursive reader
// (reference.h): whether a text is read, the events of its first value,
// and for a text that is not, the error and the offending byte's offset.
#include "json_events.h"
#include "platform/text/json.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input = kmr::fuzz::bytes(data, size);
  kmr::fuzz::JsonRead want;
  if (!kmr::fuzz::JsonReference(input).read(want)) {
    return 0; // nested past what a recursive reader should be put to
  }
  const kmr::fuzz::JsonRead got = kmr::fuzz::scanned(input, {});
  kmr::fuzz::check(got.error == want.error, "the error is the reference's",
                   "got: " + got.error + "\nwant: " + want.error);
  kmr::fuzz::check(got.offset == want.offset,
                   "the scan stops where the reference does", input);
  kmr::fuzz::check(got.events == want.events, "the events are the reference's",
                   "got:\n" + got.events + "want:\n" + want.events);
  return 0;
}
