#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logs/logger.h"
#include "logs/web_stream.h"

namespace vantrel::logs {

// The process's logging: the root logger with its console, "combined.log"
// and live-stream handlers, the named file loggers, the default level and
// the live-stream selector. Safe for concurrent use.
class LogSystem {
 public:
  LogSystem();
  ~LogSystem();  // delivers what the background writer still holds

  // Empties the log folder and gives the root logger its three handlers.
  // `level` "DEFAULT" means the default level. Call once, before any logger
  // is made (a second call starts a fresh set of files, for tests).
  void configure_base_logging(const std::filesystem::path& log_dir,
                              const std::string& level = "DEFAULT",
                              const std::string& filename = "combined.log",
                              bool console = true);

  // The logger `name` with its own "<name in lower case>.log" and stream
  // handler; a second call returns the same logger untouched.
  Logger& add_file_logger(const std::string& name, const std::string& level = "DEFAULT");

  // The logger `name`; a new one without handlers when none has that name.
  Logger& get_logger(const std::string& name);

  Logger& root();

  // Sets the default and every logger's level. A bad name is logged as an
  // error and changes nothing. Returns whether the level was applied.
  bool set_log_level(const std::string& level);

  // A plain-text record of another component (the HTTP access log).
  // `stream`, when given, is what the live stream shows of it, so the
  // stream need not read the text back.
  void foreign(const std::string& component, Level level, const std::string& message,
               std::optional<Json> stream = std::nullopt);

  // From now on records are written by one background thread: a thread
  // that logs only queues its record (see BackgroundWriter). Loggers made
  // later write through it too. A second call changes nothing.
  void write_in_background(size_t capacity = 10000);
  // Waits up to `limit` until every record logged so far is written; true
  // when it was (and at once without a background writer). Call before the
  // process ends.
  bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  std::filesystem::path log_dir() const;
  StreamSelector& stream_selector() { return selector_; }

 private:
  Level resolve(const std::string& level) const;

  mutable std::mutex mutex_;
  std::filesystem::path log_dir_;                         // Guarded by mutex_
  Level default_level_ = Level::Debug;                    // Guarded by mutex_
  std::unique_ptr<Logger> root_;                          // Guarded by mutex_
  std::map<std::string, std::unique_ptr<Logger>> named_;  // Guarded by mutex_
  StreamSelector selector_;
  // Last, so that it is gone before the loggers it delivers to.
  std::unique_ptr<BackgroundWriter> writer_;  // Set once, under mutex_
};

// The process-wide logging.
LogSystem& log_system();

// Shorthand for the process-wide named logger (creating its file when new).
Logger& file_logger(const std::string& name);

}  // namespace vantrel::logs
