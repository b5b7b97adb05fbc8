#pragma once
#include <chrono>

#include "platform/thread_owner.h"

namespace vantrel::launcher {

// Waits `seconds` (nothing for zero or less) unless the process is on its
// way out; false then, and the caller winds up instead of going on.
inline bool pause_for(double seconds) {
  if (seconds <= 0) return !platform::process_threads().stopping();
  return platform::process_threads().pause(std::chrono::duration<double>(seconds));
}

}  // namespace vantrel::launcher
