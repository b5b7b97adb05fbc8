#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace vantrel::service {

class ConnectionCount;

// The idle threshold from the settings file: its "threshold" as a number
// (numeric text accepted), 15 when the file or the key is missing. Text
// that is no number prints "Invalid threshold: ..." and gives 15.
double read_idle_threshold(const std::filesystem::path& user_file);

// Timing of the watchdog. Its clock and its pause are the steady clock
// and a real sleep; tests give a manual clock instead, so that no test
// depends on how fast a loaded machine runs the thread.
struct WatchdogTiming {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds first_wait{5000};
  std::chrono::milliseconds poll{2000};
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds before_exit{500};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds span) {
    std::this_thread::sleep_for(span);
  };
};

// Ends the process (through `exit_process`) once every tab has been gone
// for `threshold` seconds. Returns only after exit_process or a stop request.
void check_connections(double threshold, const ConnectionCount& connections,
                       const WatchdogTiming& timing, const std::function<void()>& exit_process,
                       std::stop_token stop = {});

}  // namespace vantrel::service
