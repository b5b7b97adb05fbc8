#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace vantrel::service {

class ConnectionCount;

// The idle threshold from the settings file: its "threshold" as a number
// (numeric text accepted), 15 when the file or the key is missing. Text
// that is no number prints "Invalid threshold: ..." and gives 15.
double read_idle_threshold(const std::filesystem::path& user_file);

// Timing of the watchdog; tests shorten it.
struct WatchdogTiming {
  std::chrono::milliseconds first_wait{5000};
  std::chrono::milliseconds poll{2000};
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds before_exit{500};
};

// Ends the process (through `exit_process`) once every tab has been gone
// for `threshold` seconds. Returns only after exit_process or a stop request.
void check_connections(double threshold, const ConnectionCount& connections,
                       const WatchdogTiming& timing, const std::function<void()>& exit_process,
                       std::stop_token stop = {});

}  // namespace vantrel::service
