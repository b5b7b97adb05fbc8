#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::logs { class Logger; }

namespace vantrel::smartq {

// One row of the analytics service's queue statistics.
struct QueueStat {
  std::string system;  // lower case, as the service writes it
  std::string queue;
  double avg = 0;      // average wait time
};

struct QueueStatsParse {
  std::vector<QueueStat> rows;
  std::optional<std::string> error;
};

// The statistics CSV: a header naming at least System, Queue and Avg, any
// other columns ignored. Rows without a queue, short rows and rows whose
// Avg is not a finite number are skipped. Never throws.
QueueStatsParse parse_queue_stats(std::string_view text);

// What one HTTP GET brought back.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::optional<std::string> error;  // transport failure: no status
};

// GET with redirects followed and a time limit, so that a start-up or a
// ranking never hangs on an unreachable service.
HttpAnswer http_get(const std::string& url, long time_limit_s = 15);

// Downloads the statistics into `file`, replacing it only on status 200
// (atomically, so that a reader never sees half a file); any failure keeps
// the old file and is logged. Returns whether the file was replaced.
bool download_queue_stats(const std::string& analytics_url, const std::filesystem::path& file,
                          logs::Logger& log);

}  // namespace vantrel::smartq
