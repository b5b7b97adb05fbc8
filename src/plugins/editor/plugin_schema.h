#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::plugins {

using platform::Json;

// The plugin schema, "plugin-schema.json" in the "tests" folder of the
// packaged data: one file shared by the editor and the packaged plugins'
// own check.
std::filesystem::path plugin_schema_file(const std::filesystem::path& base_path);

// One way a definition breaks the schema.
struct SchemaViolation {
  std::string keyword;            // "required", "type", "enum", ...
  std::vector<std::string> path;  // keys and positions down to the failing value
  std::string message;            // the validator's words
};

// A parsed plugin schema. Immutable after construction; safe for
// concurrent use.
class PluginSchema {
 public:
  // Throws platform::JsonFileError when the file is missing or not JSON, and
  // std::runtime_error when it is not a usable schema.
  explicit PluginSchema(const std::filesystem::path& schema_file);
  ~PluginSchema();

  // Every violation, the most specific (deepest) first; empty when valid.
  std::vector<SchemaViolation> violations(const Json& definition) const;

 private:
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace vantrel::plugins
