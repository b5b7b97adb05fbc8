#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"
#include "smartq/cuda_version.h"
#include "smartq/feature_table.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::smartq {

// system name in lower case -> node-type label -> its "Node_Types" object.
using NodeMap = std::map<std::string, std::map<std::string, Json>>;

// The systems and node types that can give the hardware a user asks for.
// The table is constant after construction; the accounts per system are
// built once, on first need. Safe for concurrent use.
class SmartFilter {
 public:
  SmartFilter(std::vector<FeatureRow> rows, std::filesystem::path show_usage_file, logs::Logger& log);

  // {"arch": ["All", ...sorted], "cudaVersion": [null, ...in version order]}
  Json filter_options() const;

  struct Options {
    Json systems = Json::object();  // system name -> [node-type labels], in character-code order
    std::optional<std::string> error;  // set when the criteria cannot be used; no systems then
  };
  // The systems that can give the hardware asked for, or why the criteria
  // cannot be used: a CUDA value or listed version that is not
  // "major.minor", a value of the wrong type.
  Options system_options(const Json& criteria);

  // system name -> distinct account names, from the usage report. Built
  // once it finds data, then kept for the run.
  std::map<std::string, std::vector<std::string>> accounts_per_system();

  // The systems on which one of `accounts` is held; both lists empty-safe.
  std::vector<std::string> filter_accounts(const std::vector<std::string>& systems,
                                           const std::vector<std::string>& accounts);

  NodeMap node_map() const;

  // CPU cores per node of a node type, or nothing (logged).
  std::optional<int> num_cores(const std::string& system, const std::string& node_type) const;

  const std::vector<FeatureRow>& rows() const { return rows_; }

 private:
  struct CudaCondition {
    CudaVersion wanted;
    std::string op;
  };
  // Each returns why the criteria cannot be used, or nothing.
  using Failure = std::optional<std::string>;
  Failure hardware_rows(const Json& criteria, std::vector<const FeatureRow*>& rows) const;
  // `condition` stays empty when the criteria set no CUDA condition.
  Failure cuda_condition(const Json& criteria, std::optional<CudaCondition>& condition) const;
  Failure cuda_passes(const std::vector<const FeatureRow*>& rows, const std::string& system,
                      const std::optional<CudaCondition>& condition, bool& passes) const;
  Failure matching_systems(const Json& criteria, std::vector<const FeatureRow*>& rows,
                           std::vector<std::string>& systems);

  const std::vector<FeatureRow> rows_;
  const std::filesystem::path show_usage_file_;
  logs::Logger& log_;
  std::mutex accounts_mutex_;
  std::map<std::string, std::vector<std::string>> accounts_;  // Guarded by accounts_mutex_
};

}  // namespace vantrel::smartq
