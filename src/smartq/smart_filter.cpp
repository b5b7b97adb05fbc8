/*
 * Answers which systems and node types fit a user's criteria, and gives look-ups over the same
 * feature rows. system_options runs the chain: matching_systems narrows the rows by hardware, then
 * tests each chosen system's CUDA versions, and filter_accounts drops systems on which none of the
 * named accounts is held. A Failure carries the reason for a refused criterion back up the chain;
 * an empty one means success. Accounts are read from the usage file on first need and shared
 * between calls under a mutex, while the feature rows are only read.
 */
#include "smartq/smart_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "host/systems_catalogue.h"
#include "logs/logger.h"
#include "platform/text.h"
#include "smartq/cuda_version.h"

namespace vantrel::smartq {

namespace {

// The member's "value", or null when the member or its value is absent.
Json criterion_value(const Json& criteria, const char* member) {
  // A criterion is an object such as {"value": 4, "operator": ">="}. A criterion that is no object
  // counts as absent and so restricts nothing.
  auto it = criteria.find(member);
  if (it == criteria.end() || !it->is_object()) return nullptr;
  return it->value("value", Json(nullptr));
}

std::string criterion_operator(const Json& criteria, const char* member) {
  auto it = criteria.find(member);
  if (it == criteria.end() || !it->is_object()) return "";
  const Json& op = it->value("operator", Json(nullptr));
  // A missing operator and one that is not a text both become "", which matches no known operator;
  // the callers decide what follows from that.
  return op.is_string() ? op.get<std::string>() : "";
}

using Failure = std::optional<std::string>;

Failure text_list(const Json& value, const char* member, std::vector<std::string>& list) {
  // Null leaves the list empty, which the callers take as no restriction. On a failure the list
  // may already hold the names before the bad item.
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return fmt::format("'{}' must be a list of names", member);
  for (const Json& item : value) {
    if (!item.is_string()) return fmt::format("'{}' must be a list of names", member);
    list.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

// The pointer to member names the FeatureRow field to compare, so apply_numeric serves each
// numeric criterion and a new one needs just a table entry.
struct NumericCriterion {
  const char* member;
  double FeatureRow::*column;
  const char* error_text;
};

const NumericCriterion kNumericCriteria[] = {
    {"ram", &FeatureRow::cpu_ram, "error - CPU_ram"},
    {"cpu", &FeatureRow::cpu_cores, "error - CPU_Count"},
    {"gpu", &FeatureRow::gpu_count, "error - GPU_Count"},
    {"gpu_ram", &FeatureRow::gpu_ram, "error - GPU_RAM"},
};

Failure apply_numeric(std::vector<const FeatureRow*>& rows, const Json& criteria, const NumericCriterion& c) {
  Json value = criterion_value(criteria, c.member);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) return fmt::format("'{}' must be a number or null", c.member);
  const double wanted = value.get<double>();
  const std::string op = criterion_operator(criteria, c.member);
  // An unknown operator, "<=" included, prints the message and leaves the rows as they were, so
  // the criterion has no effect. The CUDA criterion differs: there an unknown operator lets no
  // system pass.
  if (op != ">=" && op != "==") {
    std::cout << c.error_text << std::endl;
    return std::nullopt;
  }
  // With ">=" and 4 wanted, rows with 4 or 8 stay and one with 2 goes. Only the pointers are
  // erased, not the feature rows.
  std::erase_if(rows, [&](const FeatureRow* row) {
    const double have = row->*c.column;
    return op == ">=" ? !(have >= wanted) : !(have == wanted);
  });
  return std::nullopt;
}

bool version_matches(const CudaVersion& listed, const CudaVersion& wanted, const std::string& op) {
  if (op == ">=") return listed >= wanted;
  if (op == "==") return listed == wanted;
  // Every other operator ends up as "<=", so cuda_passes must rule out unknown ones before
  // calling.
  return listed <= wanted;
}

}  // namespace

SmartFilter::SmartFilter(std::vector<FeatureRow> rows, std::filesystem::path show_usage_file, logs::Logger& log)
    : rows_(std::move(rows)), show_usage_file_(std::move(show_usage_file)), log_(log) {}

Json SmartFilter::filter_options() const {
  // The set makes the architectures distinct and sorted; versions stay in a vector because
  // sorted_cuda_versions orders them by number.
  std::set<std::string> archs;
  std::vector<std::string> versions;
  for (const FeatureRow& row : rows_) {
    archs.insert(row.architecture);
    versions.insert(versions.end(), row.cuda_versions.begin(), row.cuda_versions.end());
  }
  // "All" and the null below lead their lists as the choices that restrict nothing: hardware_rows
  // and cuda_condition skip the test for them.
  Json arch = Json::array({"All"});
  for (const auto& a : archs) arch.push_back(a);
  Json cuda = Json::array({nullptr});
  for (const auto& v : sorted_cuda_versions(std::move(versions))) cuda.push_back(v);
  return Json{{"arch", arch}, {"cudaVersion", cuda}};
}

SmartFilter::Failure SmartFilter::hardware_rows(const Json& criteria, std::vector<const FeatureRow*>& rows) const {
  // The pointers refer into rows_, so they hold only as long as that vector is unchanged. Rows are
  // appended, so the caller passes an empty list.
  for (const FeatureRow& row : rows_) rows.push_back(&row);
  for (const NumericCriterion& c : kNumericCriteria)
    if (Failure failure = apply_numeric(rows, criteria, c)) return failure;
  Json arch = criterion_value(criteria, "arch");
  if (arch.is_null()) return std::nullopt;
  if (!arch.is_string()) return "'arch' must be a text or null";
  const std::string wanted = arch.get<std::string>();
  if (wanted != "All") std::erase_if(rows, [&](const FeatureRow* row) { return row->architecture != wanted; });
  return std::nullopt;
}

SmartFilter::Failure SmartFilter::cuda_condition(const Json& criteria, std::optional<CudaCondition>& condition) const {
  Json value = criterion_value(criteria, "cudaVersion");
  // Null and an empty text both leave the condition unset, which cuda_passes reads as no CUDA
  // restriction.
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
  if (!value.is_string()) return "'cudaVersion' must be a text or null";
  const std::string text = value.get<std::string>();
  std::optional<CudaVersion> wanted = parse_cuda_version(text);
  if (!wanted) return not_a_cuda_version(text);
  // The condition is set even when the operator is unknown. That keeps it apart from "no
  // condition": cuda_passes then lets no system through, and the request still succeeds.
  condition = CudaCondition{*wanted, criterion_operator(criteria, "cudaVersion")};
  if (condition->op != ">=" && condition->op != "==" && condition->op != "<=")
    std::cout << "error - CUDA_bool" << std::endl;
  return std::nullopt;
}

SmartFilter::Failure SmartFilter::cuda_passes(const std::vector<const FeatureRow*>& rows, const std::string& system,
                                              const std::optional<CudaCondition>& condition, bool& passes) const {
  // Without a condition the system passes at once; with one it starts as failed and needs a single
  // matching version on any of its remaining rows.
  passes = !condition;
  if (!condition || (condition->op != ">=" && condition->op != "==" && condition->op != "<=")) return std::nullopt;
  for (const FeatureRow* row : rows) {
    if (row->system != system) continue;
    for (const std::string& listed : row->cuda_versions) {
      std::optional<CudaVersion> version = parse_cuda_version(listed);
      // A listed text that is no version fails the whole request, but only if it is reached: a
      // match earlier in the system's rows returns first.
      if (!version) return not_a_cuda_version(listed);
      if (version_matches(*version, condition->wanted, condition->op)) {
        passes = true;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// The chosen systems, with the hardware and CUDA asked for, in
// character-code order; `rows` keeps the node types with that hardware.
SmartFilter::Failure SmartFilter::matching_systems(const Json& criteria, std::vector<const FeatureRow*>& rows,
                                                   std::vector<std::string>& systems) {
  // Hardware comes first because cuda_passes looks only at the rows left here. A system thus needs
  // a node type that has the wanted hardware and lists a matching version, not two node types with
  // one each.
  if (Failure failure = hardware_rows(criteria, rows)) return failure;
  std::optional<CudaCondition> cuda;
  if (Failure failure = cuda_condition(criteria, cuda)) return failure;
  std::set<std::string> hardware;
  for (const FeatureRow* row : rows) hardware.insert(row->system);
  std::vector<std::string> chosen;
  if (Failure failure = text_list(criterion_value(criteria, "systems"), "systems", chosen)) return failure;
  // No chosen systems means all of them; taking every row's system is enough, as the set below
  // removes duplicates.
  if (chosen.empty())
    for (const FeatureRow& row : rows_) chosen.push_back(row.system);
  const std::set<std::string> chosen_set(chosen.begin(), chosen.end());
  for (const std::string& system : hardware) {  // std::set: character-code order
    if (!chosen_set.contains(system)) continue;  // its versions are never read
    bool passes = false;
    if (Failure failure = cuda_passes(rows, system, cuda, passes)) return failure;
    if (passes) systems.push_back(system);
  }
  return std::nullopt;
}

SmartFilter::Options SmartFilter::system_options(const Json& criteria) {
  if (!criteria.is_object()) return {Json::object(), "the filter criteria must be an object"};
  std::vector<const FeatureRow*> rows;
  std::vector<std::string> systems;
  if (Failure failure = matching_systems(criteria, rows, systems)) return {Json::object(), failure};
  std::vector<std::string> accounts;
  // The accounts are checked before filter_accounts runs, so a malformed list fails without the
  // usage file being read.
  if (Failure failure = text_list(criterion_value(criteria, "accounts"), "accounts", accounts))
    return {Json::object(), failure};
  Options options;
  for (const std::string& system : filter_accounts(systems, accounts)) {
    Json labels = Json::array();
    // CUDA was judged per system, so this lists each node type with the wanted hardware, even one
    // that does not itself list a matching version. A label shared by several rows appears once.
    for (const FeatureRow* row : rows)
      if (row->system == system && std::find(labels.begin(), labels.end(), row->label) == labels.end())
        labels.push_back(row->label);
    options.systems[system] = labels;
  }
  return options;
}

std::map<std::string, std::vector<std::string>> SmartFilter::accounts_per_system() {
  // The lock is held while the file is read, so callers arriving together wait for one load. The
  // map is returned as a copy, which they can use after the lock is released.
  std::lock_guard lock(accounts_mutex_);
  // Only a map with entries counts as loaded. After a failed read or an empty file the next call
  // tries again; once filled, the map is not refreshed here.
  if (!accounts_.empty()) return accounts_;
  log_.warning("GETTING ACCOUNTS PER SYSTEM", Json{{"file", show_usage_file_.string()}});
  Json usage;
  try {
    usage = host::SystemsCatalogue::get_show_usage_cache(show_usage_file_);
  } catch (const std::exception& e) {
    log_.error(fmt::format("Could not read {}: {}", show_usage_file_.string(), e.what()),
               Json{{"file", show_usage_file_.string()}, {"error", e.what()}});
    // The map is still empty here, so filter_accounts finds no account held and drops every
    // system.
    return accounts_;
  }
  if (!usage.is_object()) return accounts_;
  for (auto& [system, rows] : usage.items()) {
    if (!rows.is_array()) continue;
    std::vector<std::string> names;
    for (const Json& row : rows) {
      if (!row.is_object() || !row.contains("Subproject") || !row["Subproject"].is_string()) continue;
      std::string name = row["Subproject"].get<std::string>();
      // Several usage rows may name the same account; it is kept once, in order of first
      // appearance.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    accounts_[system] = names;
  }
  return accounts_;
}

std::vector<std::string> SmartFilter::filter_accounts(const std::vector<std::string>& systems,
                                                      const std::vector<std::string>& accounts) {
  // With no accounts named nothing is filtered, and the usage file is not touched.
  if (systems.empty() || accounts.empty()) return systems;
  auto per_system = accounts_per_system();
  std::vector<std::string> kept;
  for (const std::string& system : systems) {
    // The map is a local copy, so operator[] may add an empty list for a system the usage file
    // lacks; that system then holds no account and is dropped.
    const auto& held = per_system[system];
    bool holds = std::any_of(accounts.begin(), accounts.end(), [&](const std::string& account) {
      return std::find(held.begin(), held.end(), account) != held.end();
    });
    if (holds) kept.push_back(system);
    else log_.warning(fmt::format("Account Filter: dropping {} from results.", system), Json{{"system", system}});
  }
  return kept;
}

NodeMap SmartFilter::node_map() const {
  NodeMap map;
  for (const FeatureRow& row : rows_) {
    if (row.node_types.is_null()) continue;
    // The outer key is the system in lower case, the inner one the label as written. If two rows
    // share both, the later one replaces the earlier.
    map[platform::to_lower(row.system)][row.label] = row.node_types;
  }
  return map;
}

std::optional<int> SmartFilter::num_cores(const std::string& system, const std::string& node_type) const {
  std::vector<const FeatureRow*> labelled;
  for (const FeatureRow& row : rows_)
    if (row.label == node_type) labelled.push_back(&row);
  std::string reason;
  // A label found on one row alone decides without the system being compared. The cast drops any
  // fraction, so 48.0 gives 48.
  if (labelled.size() == 1) return static_cast<int>(labelled[0]->cpu_cores);
  if (labelled.empty()) {
    reason = "no node type of that name";
  } else {
    // The label occurs on several rows, so the system picks among them; it must match exactly,
    // case included, and the first match wins.
    for (const FeatureRow* row : labelled)
      if (row->system == system) return static_cast<int>(row->cpu_cores);
    reason = "no node type of that name on that system";
  }
  log_.error(fmt::format("Could not get 'CPU_Cores' for '{}:{}': {}", system, node_type, reason),
             Json{{"system", system}, {"node_type", node_type}, {"reason", reason}});
  return std::nullopt;
}

}  // namespace vantrel::smartq
