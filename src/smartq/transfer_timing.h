#pragma once
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::smartq {

// What one run of the speed-test program measured.
struct SpeedTestResult {
  double download_bits_sec = 0;
  double upload_bits_sec = 0;
  std::optional<std::string> error;
  bool no_server_list = false;  // the failure was that no server list came
};

// Reads the JSON that `speedtest-cli --json` prints; never throws.
SpeedTestResult parse_speed_test_output(const std::string& out, const std::string& err, int rc);

// The answer of get_best_system: the system, or nothing (logged) when the
// table names none; `error` says why the timing file could not be used.
struct BestSystem {
  std::optional<std::string> system;
  std::optional<std::string> error;
};

// The workstation's upload speed and the best source system for a copy.
// One per process; safe for concurrent use.
class TransferTiming {
 public:
  // Unless VANTREL_DONT_SPEEDTEST is exactly "true", starts the speed test
  // on a background thread with a time limit and returns at once.
  explicit TransferTiming(std::filesystem::path file_transfer_path, logs::Logger& log,
                          std::vector<std::string> speed_test_argv = {"speedtest-cli", "--json", "--secure"},
                          double speed_test_time_limit_s = 120);

  // Bits per second an upload to `system` can expect: what earlier
  // transfers to it achieved when there were any (they measured the real
  // path), else the speed test's figure; 0 when neither is known.
  double get_upload_bps(const std::string& system = "") const;
  double get_download_bps() const;

  // A finished copy to `system`; later estimates use its throughput.
  void record_transfer(const std::string& system, double bytes, double seconds);

  // The best system to copy from for `target_system`, read from the timing
  // file at each call.
  BestSystem get_best_system(const std::string& target_system, const std::vector<std::string>& systems_limits = {});

  bool speed_test_started() const { return speed_test_started_; }
  // Blocks until the speed test has ended (for tests and shutdown).
  void wait_for_speed_test() const;

  const std::filesystem::path& file_transfer_path() const { return file_transfer_path_; }

 private:
  struct Measured {
    std::atomic<double> upload_bits_sec{0};
    std::atomic<double> download_bits_sec{0};
    std::atomic<bool> finished{false};
  };
  struct Throughput {
    double bytes = 0;
    double seconds = 0;
  };

  void start_speed_test(std::vector<std::string> argv, double time_limit_s);

  const std::filesystem::path file_transfer_path_;
  logs::Logger& log_;
  // Shared with the speed-test thread, which may outlive this object.
  std::shared_ptr<Measured> measured_ = std::make_shared<Measured>();
  bool speed_test_started_ = false;  // Constant after construction
  mutable std::mutex throughput_mutex_;
  std::map<std::string, Throughput> throughput_;  // Guarded by throughput_mutex_
};

}  // namespace vantrel::smartq
