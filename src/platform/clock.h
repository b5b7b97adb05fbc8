#pragma once
#include <ctime>
#include <string>

namespace vantrel::platform {

// The workstation's local time now, written with a strftime format.
std::string local_time_now(const char* format);

// A moment as ISO-8601 UTC text, e.g. 2026-12-16T01:40:00Z: what the
// browser reads as an absolute time whatever its own zone.
std::string utc_iso_text(std::time_t moment);
std::string utc_iso_now();

}  // namespace vantrel::platform
