#pragma once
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
  void foreign(const std::string& component, Level level, const std::string& message);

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
};

// The process-wide logging.
LogSystem& log_system();

// Shorthand for the process-wide named logger (creating its file when new).
Logger& file_logger(const std::string& name);

}  // namespace vantrel::logs
