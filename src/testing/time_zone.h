#pragma once

#include "testing/scoped_env.h"

#include <optional>
#include <string>

namespace kmr::testing {

// Sets the process's local time zone (the TZ variable, re-read at once) for
// the lifetime of the object and puts the previous one back afterwards.
// Accepts POSIX zone strings such as "UTC0" or "IST-5:30", which need no
// zone database.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
  std::optional<ScopedEnv> tz_;
};

} // namespace kmr::testing
