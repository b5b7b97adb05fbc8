/*
 * Turns upper-case level names into levels, and levels into the lower-case names records carry.
 */
#include "logs/level.h"

namespace vantrel::logs {

// The match is exact: "info" gives nothing, and the caller picks the fallback.
std::optional<Level> parse_level(std::string_view name) {
  if (name == "DEBUG") return Level::Debug;
  if (name == "INFO") return Level::Info;
  if (name == "WARNING") return Level::Warning;
  if (name == "ERROR") return Level::Error;
  if (name == "CRITICAL") return Level::Critical;
  return std::nullopt;
}

std::string level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Critical: return "critical";
  }
  // Reached only by a value outside the enumerators.
  return "info";
}

}  // namespace vantrel::logs
