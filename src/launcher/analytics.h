#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json_file.h"

namespace vantrel::launcher {

using platform::Json;

// HTTP calls to the maker's analytics service. Each has a time limit so an
// unreachable service never holds a launch thread. Return the error text,
// or nothing on success (any HTTP answer counts: nothing reads it).
std::optional<std::string> post_json(const std::string& url, const Json& body, long time_limit_s = 10);
std::optional<std::string> upload_file(const std::string& url, const std::filesystem::path& file,
                                       const std::string& part_name, long time_limit_s = 30);

}  // namespace vantrel::launcher
