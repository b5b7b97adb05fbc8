#pragma once
#include <chrono>
#include <thread>

namespace vantrel::launcher {

// Sleeps for `seconds`; nothing for zero or less.
inline void pause_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace vantrel::launcher
