/*
 * Remembers a variable's current value, changes it through putEnv, and restores it on destruction.
 */
#include "testing/scoped_env.h"

#include <cstdlib>
#include <utility>

namespace kmr::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // An unset variable leaves `previous_` empty, so the destructor removes it again; one set to ""
  // is kept as such.
  if (const char* old = std::getenv(name_.c_str())) {
    previous_ = old;
  }
  detail::putEnv(name_, value);
}

ScopedEnv::ScopedEnv(std::string name, const char* value)
    : ScopedEnv(std::move(name), value != nullptr
                                     ? std::optional<std::string>(value)
                                     : std::nullopt) {}

ScopedEnv::~ScopedEnv() { detail::putEnv(name_, previous_); }

} // namespace kmr::testing
