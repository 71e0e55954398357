#include "testing/time_zone.h"

#include <ctime>

namespace kmr::testing {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  tz_.emplace("TZ", tz);
  ::_tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  tz_.reset(); // the previous TZ first, then re-read it
  ::_tzset();
}

} // namespace kmr::testing
