// Inputs the fuzz targets found, kept as tests beside the code they broke.
#include "client/event_stream.h"
#include "client/log_event.h"
#include "testing/time_zone.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace kmr::client {
namespace {

struct LongNumberCase {
  const char* t;
  bool wantOK;
  std::int64_t wantT;
};

// The fast scanner used to add up every digit of "t" in a signed 64-bit
// value before counting them, which overflows (undefined behaviour) from
// the 19th digit on. It now takes every number that fits 64 bits and
// leaves the rest to the general decoder.
TEST(LogEventFuzzRegress, LongIntegersGoToTheGeneralDecoder) {
  const LongNumberCase cases[] = {
      {"999999999999999999", true, 999999999999999999},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"17000000088888888888880123", false, 0},
      {"99999999999999999999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const std::string data =
        std::string(R"({"t":)") + c.t + R"(,"s":"stdout","m":"one"})";
    LogEvent fast;
    const bool took = detail::decodeLogEventFast(data, fast);
    EXPECT_EQ(took, c.wantOK);
    LogEvent ev;
    const auto ok = decodeLogEvent(data, ev);
    ASSERT_EQ(ok.has_value(), c.wantOK);
    if (c.wantOK) {
      EXPECT_EQ(ev.T, c.wantT);
      EXPECT_EQ(ev.Msg, "one");
    }
  }
}

// The stream that found it: the event with the long number is dropped and
// the reader goes on to the end event.
TEST(LogEventFuzzRegress, StreamWithAnOverlongTimeDropsOnlyThatLine) {
  testing::ScopedTimeZone utc("UTC0");
  std::string out;
  EventStreamReader reader(out);
  EXPECT_FALSE(reader.feed(
      "event: log\ndata: {\"t\":17000000088888888888880123,\"s\":\"stdout\","
      "\"m\":\"one\"}\nid: 42\n\n"
      "event: log\ndata: {\"t\":1700000000123,\"m\":\"two\"}\nid: 43\n\n"
      "event: end\ndata: {\"status\":\"ready\"}\n\n"));
  EXPECT_EQ(out, "22:13:20.123  two\n");
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(reader.status(), "ready");
  EXPECT_EQ(reader.resume(), "43");
}

} // namespace
} // namespace kmr::client
