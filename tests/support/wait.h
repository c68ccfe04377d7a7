// Polling with a deadline and time measured on the program's one monotonic clock.
#ifndef BRAMLO_TESTS_SUPPORT_WAIT_H
#define BRAMLO_TESTS_SUPPORT_WAIT_H

#include <stdint.h>

#include <chrono>
#include <thread>

#include "support/timing.h"

namespace bramlo_testing {

/* The time since an earlier timing_monotonic_ms() reading, in seconds. */
inline double seconds_since(int64_t start_ms) {
  return static_cast<double>(timing_monotonic_ms() - start_ms) / 1000.0;
}

/* Tests cond every few milliseconds until it holds (true) or timeout has
 * passed (false); cond is always tested at least once. */
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const int64_t deadline = timing_monotonic_ms() + timeout.count();
  while (!cond()) {
    if (timing_monotonic_ms() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace bramlo_testing

#endif
