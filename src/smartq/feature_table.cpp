#include "smartq/feature_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "platform/files.h"

namespace vantrel::smartq {

namespace {

const char* const kRequiredColumns[] = {"System",       "CPU_Cores",   "CPU_RAM",     "GPU_Count",
                                        "GPU_RAM",      "Architecture", "CUDA_Version"};

// The value of `column` for `label`; throws std::runtime_error naming both.
const Json& cell(const Json& table, const char* column, const std::string& label) {
  const Json& values = table.at(column);
  auto it = values.find(label);
  if (it == values.end()) throw std::runtime_error(fmt::format("'{}' has no value for '{}'", column, label));
  return *it;
}

double number_cell(const Json& table, const char* column, const std::string& label) {
  const Json& value = cell(table, column, label);
  if (!value.is_number()) throw std::runtime_error(fmt::format("'{}' of '{}' is not a number", column, label));
  return value.get<double>();
}

std::string text_cell(const Json& table, const char* column, const std::string& label) {
  const Json& value = cell(table, column, label);
  if (!value.is_string()) throw std::runtime_error(fmt::format("'{}' of '{}' is not a text", column, label));
  return value.get<std::string>();
}

std::vector<std::string> versions_cell(const Json& table, const std::string& label) {
  const Json& value = cell(table, "CUDA_Version", label);
  if (!value.is_array()) throw std::runtime_error(fmt::format("'CUDA_Version' of '{}' is not a list", label));
  std::vector<std::string> versions;
  for (const Json& v : value) {
    if (!v.is_string()) throw std::runtime_error(fmt::format("a CUDA version of '{}' is not a text", label));
    versions.push_back(v.get<std::string>());
  }
  return versions;
}

Json node_types_cell(const Json& table, const std::string& label) {
  auto column = table.find("Node_Types");
  if (column == table.end() || !column->is_object()) return nullptr;
  auto it = column->find(label);
  if (it == column->end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw std::runtime_error(fmt::format("'Node_Types' of '{}' is not an object", label));
  return *it;
}

FeatureRow read_row(const Json& table, const std::string& label) {
  FeatureRow row;
  row.label = label;
  row.system = text_cell(table, "System", label);
  row.cpu_cores = number_cell(table, "CPU_Cores", label);
  row.cpu_ram = number_cell(table, "CPU_RAM", label);
  row.gpu_count = number_cell(table, "GPU_Count", label);
  row.gpu_ram = number_cell(table, "GPU_RAM", label);
  row.architecture = text_cell(table, "Architecture", label);
  row.cuda_versions = versions_cell(table, label);
  row.node_types = node_types_cell(table, label);
  return row;
}

}  // namespace

FeatureFileParse parse_feature_file(std::string_view text) {
  FeatureFileParse result;
  platform::ParsedJson parsed = platform::parse_json(text);
  if (!parsed.ok()) {
    result.error = parsed.error;
    return result;
  }
  const Json& table = parsed.value;
  if (!table.is_object()) {
    result.error = "a feature file must be an object of columns";
    return result;
  }
  for (const char* column : kRequiredColumns) {
    if (!table.contains(column) || !table.at(column).is_object()) {
      result.error = fmt::format("column '{}' is missing or not an object", column);
      return result;
    }
  }
  try {
    for (auto& [label, system] : table.at("System").items()) result.rows.push_back(read_row(table, label));
  } catch (const std::exception& e) {
    result.rows.clear();
    result.error = e.what();
  }
  return result;
}

std::vector<FeatureRow> load_feature_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  if (files.empty()) throw std::runtime_error(fmt::format("No feature files in {}", folder.string()));
  std::sort(files.begin(), files.end());
  std::vector<FeatureRow> rows;
  for (const auto& file : files) {
    auto text = platform::read_file(file);
    if (!text) throw std::runtime_error(fmt::format("Cannot read feature file {}", file.string()));
    FeatureFileParse parsed = parse_feature_file(*text);
    if (parsed.error)
      throw std::runtime_error(fmt::format("Feature file {} is not usable: {}", file.string(), *parsed.error));
    rows.insert(rows.end(), parsed.rows.begin(), parsed.rows.end());
  }
  return rows;
}

}  // namespace vantrel::smartq
