#pragma once
#include <string>

namespace vantrel::platform {

// The workstation's local time now, written with a strftime format.
std::string local_time_now(const char* format);

}  // namespace vantrel::platform
