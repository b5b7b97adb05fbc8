/*
 * Formats times as text through strftime, in local time or in UTC, using the reentrant conversions
 * so that threads share no static buffer.
 */
#include "platform/clock.h"

#include <ctime>

namespace vantrel::platform {

std::string local_time_now(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  // strftime returns 0 when the result does not fit, so an overlong format yields an empty string.
  size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

std::string utc_iso_text(std::time_t moment) {
  std::tm utc{};
  gmtime_r(&moment, &utc);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

std::string utc_iso_now() { return utc_iso_text(std::time(nullptr)); }

}  // namespace vantrel::platform
