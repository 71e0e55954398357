/*
 * Repeats a call in a single loop, taking both the time and the waiting from the given clock.
 */
#include "platform/fs/busy_retry.h"

#include <algorithm>

namespace kmr::platform {

unsigned long retryWhileBusy(const Clock& clock,
                             const std::function<unsigned long()>& attempt,
                             const std::function<bool(unsigned long)>& busy,
                             const BusyRetryPolicy& policy) {
  const auto deadline = clock.now() + policy.patience;
  std::chrono::nanoseconds delay = policy.firstDelay;
  for (;;) {
    const unsigned long code = attempt();
    if (code == 0 || !busy(code)) {
      return code;
    }
    const auto now = clock.now();
    if (now >= deadline) {
      return code;
    }
    // The last wait ends at the deadline, so one more try comes at it.
    clock.sleep(std::min(delay, std::chrono::nanoseconds(deadline - now)));
    // With the default policy the waits are 10, 20, 40, 80, 160 and then 250 ms, until the time
    // left is shorter than that.
    delay = std::min<std::chrono::nanoseconds>(delay * 2, policy.maxDelay);
  }
}

} // namespace kmr::platform
