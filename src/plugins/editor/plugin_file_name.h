#pragma once
#include <optional>
#include <string>

namespace vantrel::plugins {

// What the editor says about a file name it refuses.
inline constexpr const char* kPlainFileNameRule =
    "The file name must be a plain name: no '/', no '..', and not starting with '.' or '-'";

// A plain file name: no separator, no "..", no leading "." or "-".
bool is_plain_plugin_file_name(const std::string& filename);

// The group key a plugin file name saves under: the name up to its first
// ".json" ("myapp" and "myapp.json" both give "myapp"). Nothing when the
// name is not a plain file name (a separator, "..", a leading "." or "-"),
// so that a request can never name a file outside the plugins folder.
std::optional<std::string> plugin_base_name(const std::string& filename);

}  // namespace vantrel::plugins
