#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::logs {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL"; nothing for anything else.
std::optional<Level> parse_level(std::string_view upper_case_name);

// "debug", "info", ... as records carry it.
std::string level_name(Level level);

}  // namespace vantrel::logs
