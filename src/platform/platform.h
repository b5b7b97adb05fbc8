#pragma once
#include <string>

namespace vantrel::platform {

// The operating systems Vantrel knows. Code that differs by system takes one
// of these as a value, so the macOS and Windows branches are testable here.
enum class Platform { Linux, Darwin, Windows };

Platform current_platform();

// "Linux", "Darwin" or "Windows", the names the UI and the API use.
std::string platform_name(Platform p);

}  // namespace vantrel::platform
