/*
 * String helpers that return new strings; split keeps empty parts, so its result has at least one
 * element.
 */
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

std::string trim(std::string_view text);
std::string to_lower(std::string_view text);
std::string replace_all(std::string text, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view text, char separator);

}  // namespace vantrel::platform
