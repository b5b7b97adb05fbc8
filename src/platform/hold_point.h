#pragma once
// Named steps where the fault tests hold the program so that it can be
// killed at exactly that step. Off unless VANTREL_HOLD_AT names the step;
// then the thread that reaches it prints "vantrel: holding at <step>" on
// standard error and waits (at most ten minutes, less when the process
// winds up) for the kill.
#include <string_view>

namespace vantrel::platform {

void hold_point(std::string_view step);

}  // namespace vantrel::platform
