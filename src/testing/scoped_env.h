#pragma once

#include <optional>
#include <string>

namespace kmr::testing {

namespace detail {
// Sets `name` to `value`, or removes it for std::nullopt (one file per OS).
void putEnv(const std::string& name, const std::optional<std::string>& value);
} // namespace detail

// Sets the environment variable `name` to `value` (or removes it for
// std::nullopt) for the lifetime of the object, then puts back what was
// there before, including its absence.
class ScopedEnv {
public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  // The same, a nullptr `value` removing it.
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> previous_;
};

} // namespace kmr::testing
