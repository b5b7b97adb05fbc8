/*
 * Stops the program at one named step, chosen through an environment variable, so that it can be
 * observed there.
 */
#include "platform/hold_point.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/thread_owner.h"

#ifndef VANTREL_NO_HOLD_POINTS
namespace vantrel::platform {

void hold_point(std::string_view step) {
  // Read once, at the first call; later changes to the variable have no effect.
  static const std::string held = [] {
    const char* value = std::getenv("VANTREL_HOLD_AT");
    return std::string(value ? value : "");
  }();
  if (held.empty() || held != step) return;
  // A string_view need not end in NUL, so the length is passed along.
  std::fprintf(stderr, "vantrel: holding at %.*s\n", static_cast<int>(step.size()), step.data());
  std::fflush(stderr);
  process_threads().pause(std::chrono::minutes(10));
}

}  // namespace vantrel::platform
#endif
