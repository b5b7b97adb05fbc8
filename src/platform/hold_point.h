#pragma once
// Named steps where the fault tests hold the program so that it can be
// killed at exactly that step. Off unless VANTREL_HOLD_AT names the step;
// then the thread that reaches it prints "vantrel: holding at <step>" on
// standard error and waits (at most ten minutes, less when the process
// winds up) for the kill.
//
// Only developer and test builds have them (the CMake option
// VANTREL_HOLD_POINTS, on by default); in the packaged program a hold point
// is an empty inline call that compiles to nothing, so no environment
// variable can make an installed Vantrel stop in the middle of a launch.
#include <string_view>

namespace vantrel::platform {

#ifdef VANTREL_NO_HOLD_POINTS
inline void hold_point(std::string_view) {}
#else
void hold_point(std::string_view step);
#endif

}  // namespace vantrel::platform
