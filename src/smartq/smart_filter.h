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

  // system name -> [node-type labels], systems in character-code order.
  // Throws std::invalid_argument for a malformed criterion (a CUDA value or
  // listed version that is not "major.minor", a value of the wrong type).
  Json system_options(const Json& criteria);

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
  std::vector<const FeatureRow*> hardware_rows(const Json& criteria) const;
  // Nothing when the criteria set no CUDA condition.
  std::optional<CudaCondition> cuda_condition(const Json& criteria) const;
  bool cuda_passes(const std::vector<const FeatureRow*>& rows, const std::string& system,
                   const std::optional<CudaCondition>& condition) const;

  const std::vector<FeatureRow> rows_;
  const std::filesystem::path show_usage_file_;
  logs::Logger& log_;
  std::mutex accounts_mutex_;
  std::map<std::string, std::vector<std::string>> accounts_;  // Guarded by accounts_mutex_
};

}  // namespace vantrel::smartq
