#include "platform/clock.h"

#include <ctime>

namespace vantrel::platform {

std::string local_time_now(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

}  // namespace vantrel::platform
