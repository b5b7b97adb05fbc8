#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace vantrel::host {

// Every answer and file keeps its keys in insertion order.
using Json = nlohmann::ordered_json;

// A file that is missing, unreadable or not valid JSON.
class JsonFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a JSON file; throws JsonFileError naming the file and the fault.
Json read_json_file(const std::filesystem::path& path);

// Writes the value whole, one blank of indent per level, atomically;
// throws JsonFileError when it cannot. `ascii_only` escapes non-ASCII text.
void write_json_file(const std::filesystem::path& path, const Json& value, bool ascii_only = false);

}  // namespace vantrel::host
