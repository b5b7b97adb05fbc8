/*
 * Reads the idle threshold and ends the process once no connection has been seen for that long.
 * check_connections sleeps first_wait, then polls the connection count; at zero it counts down in
 * ticks, and a connection seen meanwhile cancels the countdown. The pauses are plain sleeps, so a
 * stop request is noticed only between them.
 */
#include "service/watchdog.h"

#include <fmt/format.h>

#include <thread>

#include "platform/json_file.h"
#include "service/connection_count.h"

namespace vantrel::service {

constexpr double kDefaultThreshold = 15.0;

double read_idle_threshold(const std::filesystem::path& user_file) {
  if (!std::filesystem::exists(user_file)) return kDefaultThreshold;
  platform::Json settings;
  try {
    settings = platform::read_json_file(user_file);
  } catch (const std::exception& e) {
    fmt::print("Invalid threshold: {}\n", e.what());
    return kDefaultThreshold;
  }
  if (!settings.is_object() || !settings.contains("threshold")) return kDefaultThreshold;
  const platform::Json& value = settings["threshold"];
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    try {
      size_t used = 0;
      // "20 \n" gives 20, with used at 2 and only blanks after it; "20s" leaves an "s" and "abc"
      // throws, and both end at the message below.
      double number = std::stod(text, &used);
      if (text.find_first_not_of(" \t\n", used) == std::string::npos) return number;
    } catch (const std::exception&) {
    }
    fmt::print("Invalid threshold: could not convert string to float: '{}'\n", text);
    return kDefaultThreshold;
  }
  fmt::print("Invalid threshold: unsupported value {}\n", value.dump());
  return kDefaultThreshold;
}

void check_connections(double threshold, const ConnectionCount& connections,
                       const WatchdogTiming& timing, const std::function<void()>& exit_process,
                       std::stop_token stop) {
  // The steady clock: a wall clock set back or forward must not shorten or
  // stretch the idle time.
  using Clock = WatchdogTiming::Clock;
  fmt::print("Setting threshold to {:.6f} seconds.\n", threshold);
  // Flushed at once, as stdout is buffered when it goes to a pipe or file.
  std::fflush(stdout);
  timing.sleep(timing.first_wait);
  bool shutting_down = false;
  const auto countdown = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(threshold > 0 ? threshold : 0));
  while (!stop.stop_requested()) {
    if (connections.is_zero()) {
      fmt::print("No connections detected. Shutting down in {:.6f} seconds.\n", threshold);
      std::fflush(stdout);
      const auto started = timing.now();
      // With 15 s and a 1 s tick the count is looked at about fifteen times. A threshold of zero
      // or less skips the loop, leaves shutting_down false and so does not end the process.
      while (threshold > 0 && timing.now() < started + countdown && !stop.stop_requested()) {
        if (!connections.is_zero()) {
          shutting_down = false;
          fmt::print("Shutdown canceled. Detected new connection\n");
          std::fflush(stdout);
          break;
        }
        shutting_down = true;
        timing.sleep(timing.tick);
      }
      // Looked at again because a tab may have connected during the last tick, after the loop's
      // own look.
      if (shutting_down && connections.is_zero() && !stop.stop_requested()) {
        fmt::print("No new connections have been made. Shutting down services!\n");
        std::fflush(stdout);
        timing.sleep(timing.before_exit);
        exit_process();
        return;
      }
    }
    timing.sleep(timing.poll);
  }
}

}  // namespace vantrel::service
