// The work behind one /smartq/filter request over the packaged feature
// tables: the filter, then the ranking with its statistics file, queue
// report, usage report and jobs cache read as the route reads them.
//   build/bench_smartq_filter [RUNS]      (default 2000)
// Prints median, 99th percentile and maximum; the target is under 5 ms.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "logs/log_system.h"
#include "platform/files.h"
#include "smartq/smart_queue.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// Statistics, reports and a jobs cache of the size a busy user has.
smartq::SmartQueueFiles write_inputs(const fs::path& dir, const std::vector<smartq::FeatureRow>& rows) {
  std::string stats = "System,Queue,Avg,Median,Jobs\n";
  platform::Json queues = platform::Json::object(), usage = platform::Json::object(), jobs = platform::Json::object();
  for (const auto& row : rows) {
    std::string lower = row.system;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // The average is made up from name lengths, so it differs between queues yet repeats from run
    // to run, within 0.50 to 12.50. A five-letter system with "standard" gives (35 + 8) % 13 = 4,
    // hence 4.50.
    for (const char* q : {"standard", "HIE", "debug", "gpu", "bigmem", "long"})
      stats += fmt::format("{},{},{:.2f},1,10\n", lower, q, 0.5 + (lower.size() * 7 + std::string(q).size()) % 13);
    // A system with several feature rows has this list replaced each time, while the node list
    // below gains one entry per row.
    queues[row.system]["queue"] = {{{"queue name", "hie"}, {"max jobs", "2"}, {"jobs pend", "0"}, {"jobs run", "3"}}};
    // The node type falls back to the row's label when the row has no show_queues name.
    queues[row.system]["node"].push_back({{"node type", row.node_types.value("show_queues", row.label)}, {"cores free", "96"}});
    usage[row.system] = {{{"Subproject", "ABC1"}, {"Hours Remaining", "50000"}}, {{"Subproject", "ABC2"}, {"Hours Remaining", "9000"}}};
    // The keys "0" to "49" are written again for a repeated system, so it still has 50 jobs.
    for (int i = 0; i < 50; ++i) jobs[row.system][std::to_string(i)] = {{"queue", "standard"}, {"apps", platform::Json::array()}};
  }
  smartq::SmartQueueFiles files{dir / "queue_stats.csv", dir / "show_queues.json", dir / "show_usage.json",
                                dir / "jobs_cache.json", ""};
  platform::write_file_atomically(files.queue_stats_file, stats);
  platform::write_file_atomically(files.show_queues_file, queues.dump(1));
  platform::write_file_atomically(files.show_usage_file, usage.dump(1));
  platform::write_file_atomically(files.jobs_cache_file, jobs.dump(1));
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run is needed, since the figures at the end index into ms.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  // The process id keeps two runs at the same time out of each other's files. The logs go in here
  // too, so the remove_all at the end clears everything.
  fs::path dir = fs::temp_directory_path() / fmt::format("vantrel-bench-smartq-{}", ::getpid());
  fs::create_directories(dir);
  logs::log_system().configure_base_logging(dir / "logs", "WARNING", "combined.log", false);
  logs::Logger& log = logs::log_system().add_file_logger("smartq", "CRITICAL");
  auto rows = smartq::load_feature_folder(fs::path(VANTREL_SOURCE_DIR) / "resources" / "features");
  smartq::SmartQueueFiles files = write_inputs(dir, rows);
  smartq::SmartFilter filter(rows, files.show_usage_file, log);
  smartq::SmartQueue queue(files, filter, log);
  // One criterion has a number, one a null and one an empty array, so the filter meets all three
  // shapes.
  const smartq::Json criteria = {{"cpu", {{"value", 2}, {"operator", ">="}}},
                                 {"cudaVersion", {{"value", nullptr}, {"operator", ">="}}},
                                 {"accounts", {{"value", smartq::Json::array()}}}};
  std::vector<double> ms;
  size_t answered = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    // Filter and ranking are timed as one. The answer is destroyed at the end of the iteration,
    // after the clock is read, so freeing it is not counted.
    smartq::Json answer = queue.best_queues_sorted(filter.system_options(criteria).systems);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    answered = answer.size();
  }
  // The figures below are positions in sorted order: with 2,000 runs the median is element 1000,
  // the 99th percentile element 1980 and the maximum element 1999. With 100 runs or fewer, the
  // last two are the same element.
  std::sort(ms.begin(), ms.end());
  fmt::print("/smartq/filter work over {} feature rows, {} recommendations, {} runs\n", rows.size(), answered, runs);
  fmt::print("median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms (target: under 5 ms)\n", ms[ms.size() / 2],
             ms[ms.size() * 99 / 100], ms.back());
  fs::remove_all(dir);
  return 0;
}
