#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::smartq {

using platform::Json;

// One node type of one system, as the packaged feature files describe it.
struct FeatureRow {
  std::string label;  // the node type's name in the feature files
  std::string system;  // the catalogue's system name
  double cpu_cores = 0;
  double cpu_ram = 0;  // GB per node
  double gpu_count = 0;
  double gpu_ram = 0;  // GB per GPU
  std::string architecture;
  std::vector<std::string> cuda_versions;  // "major.minor" each, as written
  Json node_types;  // {"vantrel": ..., "show_queues": ...} or null
};

struct FeatureFileParse {
  std::vector<FeatureRow> rows;
  std::optional<std::string> error;
};

// One feature file: a JSON object of columns, each mapping node-type
// labels to that node type's value. Rows follow the "System" column's
// order. Never throws; a missing column, a row lacking a value or a value
// of the wrong type is an error naming it.
FeatureFileParse parse_feature_file(std::string_view text);

// Every "*.json" in `folder`, in name order, joined into one table. Throws
// std::runtime_error naming the file when one cannot be read or parsed, or
// when the folder holds none: the service cannot filter without them.
std::vector<FeatureRow> load_feature_folder(const std::filesystem::path& folder);

}  // namespace vantrel::smartq
