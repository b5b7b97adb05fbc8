#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json_file.h"
#include "smartq/queue_stats.h"
#include "smartq/smart_filter.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::smartq {

// Where the ranking reads and writes.
struct SmartQueueFiles {
  std::filesystem::path queue_stats_file;  // written only by the download
  std::filesystem::path show_queues_file;
  std::filesystem::path show_usage_file;
  std::filesystem::path jobs_cache_file;
  std::string analytics_url;  // base URL of the maker's analytics service
};

// The subproject a 24-hour job would be charged to and the share of its
// remaining hours (percent) that job takes; empty when it cannot be known.
struct AllocationCost {
  std::string subproject;
  std::optional<double> cost;
  // Every subproject considered has used up its hours: no recommendation.
  bool hours_used_up = false;
};

inline constexpr std::chrono::seconds kQueueStatsMaxAge{3600};
inline constexpr std::chrono::seconds kShowQueuesReload{500};
inline constexpr int kCostJobHours = 24;
inline constexpr int kHieRunningJobsLimit = 10;

// Ranks the systems the smart filter chose: per system the queue with the
// lowest average wait that is available, the first available node type,
// and the allocation share. One per process, shared by all requests; safe
// for concurrent use.
class SmartQueue {
 public:
  // Downloads the statistics at once (a failure keeps the old file).
  SmartQueue(SmartQueueFiles files, SmartFilter& filter, logs::Logger& log);

  // Recommendations, best first: {system, queue, node_type, avg_wait_time,
  // subproject, cost}. `systems` maps catalogue names to node-type labels
  // (SmartFilter::system_options).
  Json best_queues_sorted(const Json& systems, const std::vector<std::string>& accounts = {});

  bool is_queue_available(const std::string& system, const std::string& queue);
  bool is_node_type_available(const std::string& system, const std::string& node_type);
  AllocationCost percent_allocation_cost(const std::string& system, int hours, const std::string& node_type,
                                         const std::vector<std::string>& subprojects = {});
  // system -> subproject -> hours remaining (text as the report has it).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> build_hours_remaining();
  std::string convert_feature_node(const std::string& system, const std::string& feature_node,
                                   const std::string& conversion) const;
  // At most one row per requested system, lowest average first.
  std::vector<QueueStat> sort_queues(const Json& systems, std::vector<QueueStat> rows);

  // Downloads when forced, when the file is missing or empty, or when it is
  // an hour old. Returns whether a download ran and replaced the file.
  bool download_queues(bool force = false);

  // Re-reads the queue report when the copy is empty or `threshold` old.
  void refresh_show_queues(std::chrono::seconds threshold = kShowQueuesReload);

 private:
  Json default_recommendations(const Json& systems) const;
  Json show_queues_entry(const std::string& system);
  int user_jobs_in_queue(const std::string& system, const std::string& queue) const;

  const SmartQueueFiles files_;
  SmartFilter& filter_;
  logs::Logger& log_;
  const NodeMap node_map_;
  std::mutex show_queues_mutex_;
  Json show_queues_cache_ = Json::object();  // Guarded by show_queues_mutex_
  std::chrono::steady_clock::time_point show_queues_cache_last_update_;  // Guarded by show_queues_mutex_
};

}  // namespace vantrel::smartq
