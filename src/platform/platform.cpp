/*
 * Target macros fix the platform at compile time; any target besides Windows and Apple counts as
 * Linux.
 */
#include "platform/platform.h"

namespace vantrel::platform {

Platform current_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::Darwin;
#else
  return Platform::Linux;
#endif
}

std::string platform_name(Platform p) {
  switch (p) {
    case Platform::Windows: return "Windows";
    case Platform::Darwin: return "Darwin";
    case Platform::Linux: return "Linux";
  }
  // Reached only by a value outside the enumerators.
  return "Linux";
}

}  // namespace vantrel::platform
