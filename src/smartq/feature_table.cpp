/*
 * Turns JSON feature files, laid out by column, into one FeatureRow per label. parse_feature_file
 * checks that the required columns are objects, then takes the labels from "System" and lets
 * read_row collect each label's cells through a RowReader. The reader remembers its first error,
 * so read_row can read every cell in a row and ask once at the end. load_feature_folder joins the
 * files of a folder and turns a parse error into an exception.
 */
#include "smartq/feature_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "platform/files.h"

namespace vantrel::smartq {

namespace {

const char* const kRequiredColumns[] = {"System",       "CPU_Cores",   "CPU_RAM",     "GPU_Count",
                                        "GPU_RAM",      "Architecture", "CUDA_Version"};

// Reads one row's cells; the first cell that is missing or of the wrong
// type sets `error`, and every read after it gives an empty value.
class RowReader {
 public:
  // The reader keeps references only, so the table and the label must outlive it.
  RowReader(const Json& table, const std::string& label) : table_(table), label_(label) {}

  double number(const char* column) {
    const Json* value = cell(column);
    if (value && !value->is_number()) fail(fmt::format("'{}' of '{}' is not a number", column, label_));
    // ok() guards the get: a missing cell gives a null pointer, and a wrong type has just set the
    // error, so no conversion is tried on either.
    return ok(value) ? value->get<double>() : 0;
  }

  std::string text(const char* column) {
    const Json* value = cell(column);
    if (value && !value->is_string()) fail(fmt::format("'{}' of '{}' is not a text", column, label_));
    return ok(value) ? value->get<std::string>() : "";
  }

  std::vector<std::string> versions() {
    const Json* value = cell("CUDA_Version");
    if (value && !value->is_array()) fail(fmt::format("'CUDA_Version' of '{}' is not a list", label_));
    std::vector<std::string> found;
    if (!ok(value)) return found;
    for (const Json& v : *value) {
      if (!v.is_string()) {
        fail(fmt::format("a CUDA version of '{}' is not a text", label_));
        // One bad entry discards the versions gathered before it, and the error makes the caller
        // reject the row.
        return {};
      }
      found.push_back(v.get<std::string>());
    }
    return found;
  }

  // This column is optional, unlike the others: without it, or without a value for the label, the
  // result is null and no error. A value that is there but is no object does fail.
  Json node_types() {
    auto column = table_.find("Node_Types");
    if (column == table_.end() || !column->is_object()) return nullptr;
    auto it = column->find(label_);
    if (it == column->end() || it->is_null()) return nullptr;
    if (!it->is_object()) fail(fmt::format("'Node_Types' of '{}' is not an object", label_));
    return error_ ? Json(nullptr) : *it;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // The value of `column` for the label; null (and the error) when it has none.
  const Json* cell(const char* column) {
    // After an error no further cell is looked up, so the reason reported is that of the first bad
    // cell in read_row's order.
    if (error_) return nullptr;
    // at() relies on parse_feature_file having checked that each required column exists and is an
    // object.
    const Json& values = table_.at(column);
    auto it = values.find(label_);
    if (it != values.end()) return &*it;
    fail(fmt::format("'{}' has no value for '{}'", column, label_));
    return nullptr;
  }
  bool ok(const Json* value) const { return value && !error_; }
  void fail(std::string reason) {
    if (!error_) error_ = std::move(reason);
  }

  const Json& table_;
  const std::string& label_;
  std::optional<std::string> error_;
};

// One row, or the reason the first bad cell gives.
std::optional<std::string> read_row(const Json& table, const std::string& label, FeatureRow& row) {
  RowReader read(table, label);
  row.label = label;
  row.system = read.text("System");
  row.cpu_cores = read.number("CPU_Cores");
  row.cpu_ram = read.number("CPU_RAM");
  row.gpu_count = read.number("GPU_Count");
  row.gpu_ram = read.number("GPU_RAM");
  row.architecture = read.text("Architecture");
  row.cuda_versions = read.versions();
  row.node_types = read.node_types();
  return read.error();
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
  // These checks come before any row is read because RowReader looks columns up with at(), which
  // throws on a missing key.
  for (const char* column : kRequiredColumns) {
    if (!table.contains(column) || !table.at(column).is_object()) {
      result.error = fmt::format("column '{}' is missing or not an object", column);
      return result;
    }
  }
  // "System" decides which rows exist: a label found only in another column is ignored, while one
  // missing from another required column is an error.
  for (auto& [label, system] : table.at("System").items()) {
    FeatureRow row;
    if (auto error = read_row(table, label, row)) {
      // Rows already read are dropped, so a result with an error never carries half a file.
      result.rows.clear();
      result.error = error;
      return result;
    }
    result.rows.push_back(std::move(row));
  }
  return result;
}

std::vector<FeatureRow> load_feature_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty iteration and ends in the
  // same exception as a folder without feature files.
  for (auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  if (files.empty()) throw std::runtime_error(fmt::format("No feature files in {}", folder.string()));
  // Directory order is unspecified; sorting gives the joined rows the same order on each start.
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
