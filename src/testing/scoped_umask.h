#pragma once

#include <sys/stat.h>

namespace kmr::testing {

// Sets the process's file-creation mask for the object's lifetime, so that
// tests can expect exact permission bits whatever mask the shell had.
class ScopedUmask {
public:
  explicit ScopedUmask(unsigned mask)
      : previous_(::umask(static_cast<mode_t>(mask))) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  mode_t previous_;
};

} // namespace kmr::testing
