#include "testing/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace kmr::testing {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  if (const char* old = std::getenv("TZ")) {
    previous_ = old;
  }
  ::_putenv_s("TZ", tz.c_str());
  ::_tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  // An empty value removes the variable.
  ::_putenv_s("TZ", previous_ ? previous_->c_str() : "");
  ::_tzset();
}

} // namespace kmr::testing
