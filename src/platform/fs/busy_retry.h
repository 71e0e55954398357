#pragma once

#include "platform/base/clock.h"

#include <chrono>
#include <functional>

// Another program (a virus scanner, an indexer, a sync client) may hold a
// file for a moment just when kmr replaces or reads it. On Windows that
// shows as a sharing, lock or access violation that goes away by itself.
namespace kmr::platform {

// How long and how often such a file is tried again.
struct BusyRetryPolicy {
  std::chrono::milliseconds patience{2000}; // since the first try
  std::chrono::milliseconds firstDelay{10}; // doubled after every try
  std::chrono::milliseconds maxDelay{250};
};

// Calls `attempt`, which returns 0 on success or the system's error code,
// until it succeeds, fails with a code that `busy` does not accept, or
// `policy.patience` has passed on `clock` since the first call (a wait never
// reaches past that moment). Waits with `clock.sleep` between calls. Returns
// the last call's code.
unsigned long retryWhileBusy(const Clock& clock,
                             const std::function<unsigned long()>& attempt,
                             const std::function<bool(unsigned long)>& busy,
                             const BusyRetryPolicy& policy = {});

} // namespace kmr::platform
