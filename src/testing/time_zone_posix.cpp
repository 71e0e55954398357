/*
 * Switches the process's time zone through TZ and restores it afterwards, calling tzset() each
 * time so that the C library rereads the variable.
 */
#include "testing/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace kmr::testing {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  if (const char* old = std::getenv("TZ")) {
    previous_ = old;
  }
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

} // namespace kmr::testing
