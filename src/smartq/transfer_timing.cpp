/*
 * Supplies transfer speeds and picks the best source system for a target. The constructor starts
 * one speed test on a background thread, which publishes its figures through the shared
 * `measured_` state; wait_for_speed_test blocks until that is done. Upload speeds come from
 * recorded transfers where there are some, otherwise from the test. The source choice is
 * independent of both and rests on the timing file.
 */
#include "smartq/transfer_timing.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "logs/logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/thread_owner.h"
#include "smartq/transfer_table.h"

namespace vantrel::smartq {

namespace {

void log_speed_test(const SpeedTestResult& result, logs::Logger& log) {
  if (!result.error) {
    log.info("speed test measured",
             {{"download_bits_sec", result.download_bits_sec}, {"upload_bits_sec", result.upload_bits_sec}});
  } else if (result.no_server_list) {
    log.warning("Speedtest failed to get a list of servers. Setting download_bits_sec to 0",
                {{"reason", *result.error}});
    log.warning("Speedtest failed to get a list of servers. Setting upload_bits_sec to 0",
                {{"reason", *result.error}});
  } else {
    log.error("Speed test failed: " + *result.error, {{"reason", *result.error}});
  }
}

}  // namespace

TransferTiming::TransferTiming(std::filesystem::path file_transfer_path, logs::Logger& log,
                               std::vector<std::string> speed_test_argv, double speed_test_time_limit_s)
    : file_transfer_path_(std::move(file_transfer_path)), log_(log) {
  const char* dont = std::getenv("VANTREL_DONT_SPEEDTEST");
  // Only the exact text "true" skips the test; "1" or "TRUE" does not.
  if (dont && std::string(dont) == "true") {
    log_.info("VANTREL_DONT_SPEEDTEST set. Skipping speed test.", {{"variable", "VANTREL_DONT_SPEEDTEST"}});
    // Without this, wait_for_speed_test would block for good, as no thread will set the flag.
    measured_->finished = true;
  } else {
    start_speed_test(std::move(speed_test_argv), speed_test_time_limit_s);
  }
  log_.info("File Transfer Path set to " + file_transfer_path_.string(), {{"path", file_transfer_path_.string()}});
}

void TransferTiming::start_speed_test(std::vector<std::string> argv, double time_limit_s) {
  speed_test_started_ = true;
  // Both figures come from one run of the program, on a thread the process
  // owns (its run keeps its own time limit); the thread owns what it
  // writes, so a service that stops first leaves nothing dangling.
  const bool started = platform::process_threads().start([measured = measured_, argv = std::move(argv),
                                                           time_limit_s, &log = log_] {
    platform::ProcessOptions options;
    options.time_limit_s = time_limit_s;
    platform::ProcessResult run = platform::run_process(argv, options);
    SpeedTestResult result = parse_speed_test_output(run.out, run.err, run.rc);
    log_speed_test(result, log);
    measured->download_bits_sec = result.download_bits_sec;
    measured->upload_bits_sec = result.upload_bits_sec;
    // Set after both figures, so a thread that sees the flag also sees them; moving it up would
    // let waiters read unfinished results.
    measured->finished = true;
    measured->finished.notify_all();
  });
  if (!started) {
    // Stopping, or out of threads: nobody may wait for a figure that never comes.
    log_.error("Speed test failed: no thread to run it", {{"reason", "no thread"}});
    measured_->finished = true;
    measured_->finished.notify_all();
  }
}

// Returns at once when the flag is already set, and tests it again after each wake-up.
void TransferTiming::wait_for_speed_test() const {
  while (!measured_->finished) measured_->finished.wait(false);
}

// 50000000 bytes in 4 seconds give 100000000 bits per second. The fallback does not wait for the
// test, so callers who need its result call wait_for_speed_test first.
double TransferTiming::get_upload_bps(const std::string& system) const {
  {
    std::lock_guard lock(throughput_mutex_);
    auto it = throughput_.find(system);
    if (it != throughput_.end() && it->second.seconds > 0)
      return it->second.bytes * 8 / it->second.seconds;
  }
  return measured_->upload_bits_sec;
}

double TransferTiming::get_download_bps() const { return measured_->download_bits_sec; }

void TransferTiming::record_transfer(const std::string& system, double bytes, double seconds) {
  // Written as negated comparisons so that NaN is rejected along with zero and negative values.
  if (!(bytes > 0) || !(seconds > 0)) return;
  std::lock_guard lock(throughput_mutex_);
  Throughput& total = throughput_[system];
  // Summing totals weights each transfer by its duration: 10 MB in 1 s and 10 MB in 4 s give 32
  // Mbit/s, not the 50 Mbit/s mean of the two rates.
  total.bytes += bytes;
  total.seconds += seconds;
}

BestSystem TransferTiming::get_best_system(const std::string& target_system,
                                           const std::vector<std::string>& systems_limits) {
  // The file is read on each call, so a changed table takes effect without a restart.
  auto text = platform::read_file(file_transfer_path_);
  if (!text) return {std::nullopt, "Cannot read the transfer timing file " + file_transfer_path_.string()};
  TransferTable table = parse_transfer_table(*text);
  if (table.error)
    return {std::nullopt,
            fmt::format("The transfer timing file {} is not usable: {}", file_transfer_path_.string(), *table.error)};
  BestSource best = best_source(table, target_system, systems_limits);
  if (best.error) {
    // Depends on the wording of the error text in best_source; change the two together.
    bool drop_failed = best.error->find("no row to drop") != std::string::npos;
    log_.error((drop_failed ? "get_best_system() - Could not drop items from dataframe: "
                            : "get_best_system() - Could not get result: ") +
                   *best.error,
               {{"target_system", target_system}, {"reason", *best.error}});
  }
  // When no source was found, the system and the error are both empty, and the reason is given
  // only in the log. Callers must test the system as well as the error.
  return {best.system, std::nullopt};
}

}  // namespace vantrel::smartq
