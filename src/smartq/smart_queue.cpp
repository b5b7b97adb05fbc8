/*
 * Ranks the candidate systems by average queue wait and attaches a node type and an allocation
 * cost to each recommendation. best_queues_sorted drives the work: it renews the statistics file
 * if stale, lets sort_queues pick one queue per system, checks node types against the cached queue
 * report, then prices a job from the usage report. Without usable statistics it answers with
 * placeholders instead. Names change form on the way: statistics rows are matched by lower-case
 * system name, while the reports are looked up by the name as requested. The queue report copy is
 * the state shared between threads, guarded by show_queues_mutex_.
 */
#include "smartq/smart_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "comms/jobs_cache.h"
#include "host/data_dir.h"
#include "host/systems_catalogue.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vantrel::smartq {

namespace fs = std::filesystem;

namespace {

// An integer held in a report's text (or a JSON number); nothing otherwise.
std::optional<long> integer_of(const Json& value) {
  // Report figures may be JSON numbers or text, so both forms are accepted; a floating-point
  // number or another type gives nothing.
  if (value.is_number_integer()) return value.get<long>();
  if (!value.is_string()) return std::nullopt;
  std::string text = platform::trim(value.get<std::string>());
  long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole trimmed text must be the number: " 42 " gives 42, while "12.5", "1,000" and a value
  // too large for long give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Scales, rounds halves away from zero and scales back: 0.3072 to 3 places becomes 307.2, then
// 307, then 0.307.
double rounded(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

// Keeps the list's order, which matters because callers take the first label; items that are not
// strings are skipped, and a value that is not an array gives an empty list.
std::vector<std::string> labels_of(const Json& list) {
  std::vector<std::string> labels;
  if (list.is_array())
    for (const Json& item : list)
      if (item.is_string()) labels.push_back(item.get<std::string>());
  return labels;
}

}  // namespace

// The node map is copied once here and is constant afterwards, so convert_feature_node reads it
// without a lock. The filter and logger are held by reference and must outlive this object. The
// time stamp set here does not make the empty report copy count as fresh, so the first lookup
// still reads the file.
SmartQueue::SmartQueue(SmartQueueFiles files, SmartFilter& filter, logs::Logger& log)
    : files_(std::move(files)),
      filter_(filter),
      log_(log),
      node_map_(filter.node_map()),
      show_queues_cache_last_update_(std::chrono::steady_clock::now()) {
  download_queues(true);
}

bool SmartQueue::download_queues(bool force) {
  std::error_code ec;
  // The tests run left to right, so the size is asked for only when the file exists.
  bool stale = force || !fs::exists(files_.queue_stats_file, ec) || fs::file_size(files_.queue_stats_file, ec) == 0;
  if (!stale) {
    auto modified = fs::last_write_time(files_.queue_stats_file, ec);
    // The error code is tested first, so a failed time lookup counts as stale and its meaningless
    // time never enters the subtraction.
    stale = ec || fs::file_time_type::clock::now() - modified >= kQueueStatsMaxAge;
  }
  if (!stale) return false;
  return download_queue_stats(files_.analytics_url, files_.queue_stats_file, log_);
}

// The cache mutex is released while the file is read, so a slow read does not hold up threads
// using the current copy. Two threads may therefore both find the copy stale and both read; the
// later one to finish sets the copy. The file lock and the cache mutex are never held together
// here, which rules out a lock-order deadlock between them.
void SmartQueue::refresh_show_queues(std::chrono::seconds threshold) {
  {
    std::lock_guard lock(show_queues_mutex_);
    // An empty copy is never fresh, whatever its age, so a report without systems is read again on
    // every call.
    bool fresh = !show_queues_cache_.empty() &&
                 std::chrono::steady_clock::now() - show_queues_cache_last_update_ < threshold;
    if (fresh) return;
  }
  Json report;
  try {
    std::lock_guard file_lock(host::file_locks().SHOW_QUEUES_LOCK);
    report = platform::read_json_file(files_.show_queues_file);
  } catch (const std::exception& e) {
    log_.error(fmt::format("Could not open {}: {}", files_.show_queues_file.string(), e.what()),
               Json{{"file", files_.show_queues_file.string()}, {"error", e.what()}});
    // The old copy and its time stamp stay as they are after a failure: lookups go on with the
    // older data and the next call tries the file again.
    return;
  }
  if (!report.is_object()) {
    log_.error(fmt::format("Could not open {}: not a JSON object", files_.show_queues_file.string()),
               Json{{"file", files_.show_queues_file.string()}, {"error", "not a JSON object"}});
    return;
  }
  std::lock_guard lock(show_queues_mutex_);
  show_queues_cache_ = std::move(report);
  show_queues_cache_last_update_ = std::chrono::steady_clock::now();
}

Json SmartQueue::show_queues_entry(const std::string& system) {
  // This must come before the lock below, since refresh_show_queues takes the same non-recursive
  // mutex.
  refresh_show_queues();
  std::lock_guard lock(show_queues_mutex_);
  auto it = show_queues_cache_.find(system);
  if (it == show_queues_cache_.end() || !it->is_object()) return Json::object();
  // Returned by value, so the caller can walk the entry after the lock is gone, even if another
  // thread replaces the report.
  return *it;
}

// Counts the cached job records of the system whose "queue" equals the given name exactly. An
// unreadable cache or an unknown system counts as no jobs, so the caller's limit check then
// refuses only a limit of zero or less.
int SmartQueue::user_jobs_in_queue(const std::string& system, const std::string& queue) const {
  Json cache;
  try {
    cache = comms::retrieve_jobs_cache_file(files_.jobs_cache_file);
  } catch (const std::exception& e) {
    log_.error("jobs cache unreadable", Json{{"file", files_.jobs_cache_file.string()}, {"error", e.what()}});
    return 0;
  }
  auto jobs = cache.find(system);
  if (jobs == cache.end() || !jobs->is_object()) return 0;
  int count = 0;
  for (auto& [job_id, record] : jobs->items())
    if (record.is_object() && record.value("queue", Json(nullptr)) == queue) ++count;
  return count;
}

bool SmartQueue::is_queue_available(const std::string& system, const std::string& queue) {
  // Only this queue has limits to check; every other name is accepted without reading a report.
  if (queue != "HIE") return true;
  Json entry = show_queues_entry(system);
  const Json* hie = nullptr;
  if (entry.contains("queue") && entry["queue"].is_array())
    for (const Json& row : entry["queue"])
      if (row.is_object() && row.value("queue name", Json(nullptr)) == "hie") {
        // Points into the local entry, which therefore has to stay alive and unchanged until the
        // last field is read.
        hie = &row;
        break;
      }
  // Missing data never rules a queue out: with no such row, or with a figure absent or unreadable,
  // the check concerned is passed over.
  if (!hie) return true;
  auto field = [&](const char* key) -> std::optional<long> {
    if (!hie->contains(key)) {
      log_.warning(fmt::format("Could not find '{}' for '{}:{}' in show_queues data.", key, system, queue),
                   Json{{"key", key}, {"system", system}, {"queue", queue}});
      return std::nullopt;
    }
    return integer_of((*hie)[key]);
  };
  // The limit is reached at equality: with "max jobs" 5, a user with 5 cached jobs is refused and
  // one with 4 goes on to the next checks. The jobs cache is read only when the report gives a
  // limit.
  if (auto max_jobs = field("max jobs"); max_jobs && user_jobs_in_queue(system, queue) >= *max_jobs) return false;
  if (auto pending = field("jobs pend"); pending && *pending > 0) return false;
  // At 9 running jobs the queue is still offered, at 10 it is not.
  if (auto running = field("jobs run"); running && *running >= kHieRunningJobsLimit) return false;
  return true;
}

// Without a node list, a matching row or a known count column, the node type is taken as
// available. Once a count column is found, the count must be an integer above zero, so unreadable
// text there means not available. The first matching row decides.
bool SmartQueue::is_node_type_available(const std::string& system, const std::string& node_type) {
  Json entry = show_queues_entry(system);
  if (!entry.contains("node") || !entry["node"].is_array()) {
    log_.debug(fmt::format("No show_queues data found: cannot check node availability for '{}:{}'.", system,
                           node_type),
               Json{{"system", system}, {"node_type", node_type}});
    return true;
  }
  for (const Json& row : entry["node"]) {
    if (!row.is_object() || row.value("node type", Json(nullptr)) != node_type) continue;
    // "free" takes precedence when a row has both columns.
    const char* key = row.contains("free") ? "free" : row.contains("cores free") ? "cores free" : nullptr;
    if (!key) {
      log_.warning(fmt::format("Could not find free cores key for '{}:{}' in show_queues data.", system, node_type),
                   Json{{"system", system}, {"node_type", node_type}});
      return true;
    }
    auto count = integer_of(row[key]);
    return count && *count > 0;
  }
  return true;
}

std::map<std::string, std::vector<std::pair<std::string, std::string>>> SmartQueue::build_hours_remaining() {
  // A list of pairs rather than an inner map keeps the report's row order, which later settles
  // ties between subprojects with equal hours.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> hours;
  Json usage;
  try {
    usage = host::SystemsCatalogue::get_show_usage_cache(files_.show_usage_file);
  } catch (const std::exception& e) {
    log_.error(fmt::format("Could not read {}: {}", files_.show_usage_file.string(), e.what()),
               Json{{"file", files_.show_usage_file.string()}, {"error", e.what()}});
    return hours;
  }
  if (!usage.is_object()) return hours;
  for (auto& [system, rows] : usage.items()) {
    // Creates the system's entry before its rows are checked, so a system with unusable rows
    // appears with an empty list.
    auto& list = hours[system];
    if (!rows.is_array()) continue;
    for (const Json& row : rows) {
      if (!row.is_object() || !row.contains("Subproject") || !row["Subproject"].is_string()) continue;
      const std::string name = row["Subproject"].get<std::string>();
      const std::string remaining = platform::text_of(row.value("Hours Remaining", Json(nullptr)));
      auto same = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
      if (same != list.end()) same->second = remaining;  // listed twice: the last value counts
      else list.emplace_back(name, remaining);
    }
  }
  return hours;
}

// Picks the subproject with the most hours left among those allowed and returns the job's
// core-hours as a percentage of them. An empty `subprojects` allows all of them. There are two
// kinds of empty answer: a plain one when the cost cannot be worked out, and one with
// hours_used_up set when no candidate has hours left. best_queues_sorted keeps the system in the
// first case and drops it in the second.
AllocationCost SmartQueue::percent_allocation_cost(const std::string& system, int hours,
                                                   const std::string& node_type,
                                                   const std::vector<std::string>& subprojects) {
  auto cores = filter_.num_cores(system, node_type);
  if (!cores) {
    log_.critical(fmt::format("Cannot calc credit cost: could not get num cores for '{}:{}'", system, node_type),
                  Json{{"system", system}, {"node_type", node_type}});
    return {};
  }
  auto all = build_hours_remaining();
  std::vector<std::pair<std::string, std::string>> candidates;
  // The lookup is case-sensitive, so `system` must be spelled as in the usage report; an unknown
  // name gives an empty list and ends in the warning below.
  for (const auto& [name, remaining] : all[system])
    if (subprojects.empty() || std::find(subprojects.begin(), subprojects.end(), name) != subprojects.end())
      candidates.emplace_back(name, remaining);
  if (candidates.empty()) {
    log_.warning(fmt::format("Either {} could not be found in show_usage data or the user provided subprojects do "
                             "not match any subprojects in the show_usage data.",
                             system),
                 Json{{"system", system}, {"subprojects", subprojects}});
    return {};
  }
  std::optional<std::pair<std::string, long>> chosen;
  for (const auto& [name, text] : candidates) {
    auto remaining = integer_of(Json(text));
    if (!remaining) {
      log_.error(fmt::format("Failed inside get_percent_allocation_cost: hours remaining '{}' of '{}:{}' is not "
                             "an integer",
                             text, system, name),
                 Json{{"system", system}, {"subproject", name}, {"hours_remaining", text}});
      // One unreadable figure ends the whole calculation, even if other subprojects have valid
      // hours, because the largest balance can no longer be determined.
      return {};
    }
    if (*remaining <= 0) {
      log_.warning(fmt::format("'{}:{}' has negative hours remaining: {}", system, name, *remaining),
                   Json{{"system", system}, {"subproject", name}, {"hours_remaining", *remaining}});
      // Skipping balances of zero or less also keeps the division below from dividing by zero.
      continue;
    }
    // The strict comparison keeps the earlier subproject when two have the same hours.
    if (!chosen || *remaining > chosen->second) chosen = std::make_pair(name, *remaining);
  }
  if (!chosen) {
    log_.warning(fmt::format("{} has no hours remaining for any of the listed subprojects.", system),
                 Json{{"system", system}});
    return {"", std::nullopt, true};
  }
  // 24 hours on 128 cores are 3072 core-hours; with 1000000 hours remaining that is 0.3072
  // percent, returned as 0.307. Converting first makes the product a floating-point one, so it
  // cannot overflow an int.
  const double cost = static_cast<double>(hours) * *cores / static_cast<double>(chosen->second) * 100.0;
  log_.debug(fmt::format("Cost Alloc -- System: {} SubProject: {} %-Alloc-Cost: {}", system, chosen->first, cost),
             Json{{"system", system}, {"subproject", chosen->first}, {"cost", cost}});
  return {chosen->first, rounded(cost, 3)};
}

// Looks up the name that the given conversion key holds for a node-type label. Any miss, from an
// unknown system to a value that is not text, returns the label unchanged, so callers always have
// a name to use.
std::string SmartQueue::convert_feature_node(const std::string& system, const std::string& feature_node,
                                             const std::string& conversion) const {
  auto by_system = node_map_.find(platform::to_lower(system));
  if (by_system == node_map_.end()) return feature_node;
  auto by_label = by_system->second.find(feature_node);
  if (by_label == by_system->second.end()) return feature_node;
  auto it = by_label->second.find(conversion);
  if (it == by_label->second.end() || !it->is_string()) return feature_node;
  return it->get<std::string>();
}

std::vector<QueueStat> SmartQueue::sort_queues(const Json& systems, std::vector<QueueStat> rows) {
  std::map<std::string, std::string> catalogue_name;  // lower case -> as requested
  // Names differing only in case share one key, and the last one in the list is kept.
  for (auto& [name, labels] : systems.items()) catalogue_name[platform::to_lower(name)] = name;
  std::erase_if(rows, [&](const QueueStat& row) {
    return !catalogue_name.contains(row.system) || row.queue.empty() || row.queue == "debug";
  });
  // Sorting first lets the loop below take the first acceptable row per system; equal averages
  // keep their order from the statistics file.
  std::stable_sort(rows.begin(), rows.end(), [](const QueueStat& a, const QueueStat& b) { return a.avg < b.avg; });
  std::vector<QueueStat> best;
  std::set<std::pair<std::string, std::string>> seen_pairs;
  std::set<std::string> seen_systems;
  for (const QueueStat& row : rows) {
    // A repeated pair has no lower average than the first one, so it is skipped without a second
    // availability check.
    if (!seen_pairs.insert({row.system, row.queue}).second) continue;
    if (seen_systems.contains(row.system)) continue;
    if (!is_queue_available(catalogue_name[row.system], row.queue)) continue;
    // The system is marked only after a queue has passed. If its rows average 1.0 and 2.0 and the
    // first queue is unavailable, the second still gets its turn.
    seen_systems.insert(row.system);
    best.push_back(row);
  }
  return best;
}

// Gives every requested system an entry with its first label, without checking availability; a
// system with no labels gets an empty node type.
Json SmartQueue::default_recommendations(const Json& systems) const {
  Json answer = Json::array();
  for (auto& [system, labels] : systems.items()) {
    auto list = labels_of(labels);
    std::string node = list.empty() ? "" : convert_feature_node(system, list.front(), "vantrel");
    answer.push_back(Json{{"system", system}, {"queue", "default"}, {"node_type", node},
                          {"avg_wait_time", "?"}, {"subproject", "?"}, {"cost", "?"}});
  }
  return answer;
}

Json SmartQueue::best_queues_sorted(const Json& systems, const std::vector<std::string>& accounts) {
  // The result is not needed: whatever file is in place afterwards is read, and the check below
  // handles a missing one.
  download_queues(false);
  auto text = platform::read_file(files_.queue_stats_file);
  QueueStatsParse stats = text ? parse_queue_stats(*text) : QueueStatsParse{};
  // Statistics that parse without error but hold no matching rows do not lead to the defaults;
  // they give an empty list.
  if (!text || text->empty() || stats.error) {
    log_.critical(fmt::format("SmartQ filter failed since file '{}' either does not exist or the file has no data!",
                              files_.queue_stats_file.string()),
                  Json{{"file", files_.queue_stats_file.string()}});
    return default_recommendations(systems);
  }
  std::vector<QueueStat> best = sort_queues(systems, std::move(stats.rows));
  std::map<std::string, std::vector<std::string>> available;  // lower-case system -> labels
  std::map<std::string, std::string> catalogue_name;
  for (auto& [system, labels] : systems.items()) {
    const std::string lower = platform::to_lower(system);
    catalogue_name[lower] = system;
    if (std::none_of(best.begin(), best.end(), [&](const QueueStat& r) { return r.system == lower; }))
      log_.error(fmt::format("{} was recommended by smart filter, but cannot be found in queue stats data.", system),
                 Json{{"system", system}});
    for (const std::string& label : labels_of(labels)) {
      std::string node = convert_feature_node(system, label, "show_queues");
      // The availability check uses the report's name, but the original label is stored, because
      // the core count and the final name are both looked up from the label.
      if (is_node_type_available(system, node)) available[lower].push_back(label);
      else log_.warning(fmt::format("{}:{} is not available.", system, node), Json{{"system", system}, {"node_type", node}});
    }
  }
  Json answer = Json::array();
  for (const QueueStat& row : best) {
    auto it = available.find(row.system);
    // A system with a usable queue but no available node type cannot be recommended.
    if (it == available.end() || it->second.empty()) {
      log_.warning(fmt::format("{} was dropped from final results..", row.system), Json{{"system", row.system}});
      continue;
    }
    const std::string& system = catalogue_name[row.system];
    const std::string& label = it->second.front();
    AllocationCost cost = percent_allocation_cost(system, kCostJobHours, label, accounts);
    if (cost.hours_used_up) continue;  // no recommendation; the warning is logged
    // The order comes from the unrounded averages, so entries showing the same wait may still
    // differ. An unknown cost is null here, not the "?" of the defaults.
    answer.push_back(Json{{"system", system}, {"queue", row.queue},
                          {"node_type", convert_feature_node(system, label, "vantrel")},
                          {"avg_wait_time", rounded(row.avg, 2)}, {"subproject", cost.subproject},
                          {"cost", cost.cost ? Json(*cost.cost) : Json(nullptr)}});
  }
  return answer;
}

}  // namespace vantrel::smartq
