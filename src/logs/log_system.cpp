/*
 * Owns the root logger, the named loggers and the optional background writer, and connects them to
 * the files, console and live stream. Loggers are made on first request and kept, so reconfiguring
 * changes their handlers and levels but not their addresses. Methods here call root() before
 * locking mutex_, because root() locks it too.
 */
#include "logs/log_system.h"

#include <fmt/format.h>

#include "logs/background_writer.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vantrel::logs {

LogSystem::LogSystem() = default;
// Destroying writer_ needs the complete BackgroundWriter type, which this file includes.
LogSystem::~LogSystem() = default;

// An unknown name gives the default level, so no input fails. Reads default_level_ without
// locking: configure_base_logging and add_file_logger already hold mutex_.
Level LogSystem::resolve(const std::string& level) const {
  if (level == "DEFAULT") return default_level_;
  return parse_level(level).value_or(default_level_);
}

void LogSystem::configure_base_logging(const std::filesystem::path& log_dir,
                                       const std::string& level, const std::string& filename,
                                       bool console) {
  std::lock_guard lock(mutex_);
  std::error_code ignored;
  // Deletes everything in log_dir on each call, so it must hold nothing worth keeping.
  std::filesystem::remove_all(log_dir, ignored);
  platform::make_private_folder(log_dir);
  log_dir_ = log_dir;
  // Loggers handed out earlier stay valid; they only lose their old files.
  if (!root_) root_ = std::make_unique<Logger>("root", default_level_, nullptr);
  // Without this, a second call would leave the old handlers in place and each record would be
  // written twice on the console.
  root_->clear_handlers();
  root_->set_level(resolve(level));
  for (auto& [name, logger] : named_) logger->clear_handlers();
  if (console) root_->add_handler(std::make_shared<ConsoleHandler>());
  root_->add_handler(std::make_shared<FileHandler>(log_dir / filename));
  root_->add_handler(std::make_shared<WebStreamHandler>());
}

Logger& LogSystem::root() {
  std::lock_guard lock(mutex_);
  if (!root_) root_ = std::make_unique<Logger>("root", default_level_, nullptr);
  return *root_;
}

void LogSystem::write_in_background(size_t capacity) {
  Logger& root_logger = root();
  std::lock_guard lock(mutex_);
  // A second call keeps the first writer and its capacity.
  if (writer_) return;
  writer_ = std::make_unique<BackgroundWriter>(root_logger, capacity);
  root_logger.write_through(writer_.get());
  for (auto& [name, logger] : named_) logger->write_through(writer_.get());
}

bool LogSystem::flush(std::chrono::milliseconds limit) {
  BackgroundWriter* writer = nullptr;
  {
    // The lock covers only the pointer's copy; holding it through the wait would block get_logger
    // and the others for up to limit.
    std::lock_guard lock(mutex_);
    writer = writer_.get();
  }
  return !writer || writer->flush(limit);
}

Logger& LogSystem::add_file_logger(const std::string& name, const std::string& level) {
  Logger& logger = get_logger(name);
  std::lock_guard lock(mutex_);
  // A logger that has handlers keeps its level and file; another FileHandler would open the same
  // file empty again.
  if (logger.has_handlers()) return logger;
  logger.set_level(resolve(level));
  logger.add_handler(std::make_shared<FileHandler>(log_dir_ / (platform::to_lower(name) + ".log")));
  logger.add_handler(std::make_shared<WebStreamHandler>());
  return logger;
}

Logger& LogSystem::get_logger(const std::string& name) {
  Logger& root_logger = root();
  std::lock_guard lock(mutex_);
  auto& slot = named_[name];
  if (!slot) {
    slot = std::make_unique<Logger>(name, default_level_, &root_logger);
    // Loggers made after write_in_background get the writer here; before it, the pointer is null.
    slot->write_through(writer_.get());
  }
  return *slot;
}

bool LogSystem::set_log_level(const std::string& level) {
  auto parsed = parse_level(level);
  if (!parsed) {
    // Logged before mutex_ is taken, since root() locks it.
    root().error(fmt::format("Attempted to set bad logging level - {} - must be one of: "
                             "CRITICAL,ERROR,WARNING,INFO,DEBUG",
                             level),
                 Json{{"level", level}});
    return false;
  }
  Logger& root_logger = root();
  std::lock_guard lock(mutex_);
  // Loggers created later start at this level too.
  default_level_ = *parsed;
  root_logger.set_level(*parsed);
  for (auto& [name, logger] : named_) logger->set_level(*parsed);
  return true;
}

void LogSystem::foreign(const std::string& component, Level level, const std::string& message,
                        std::optional<Json> stream) {
  Logger& root_logger = root();
  // Checked first, so a record below the root's level costs no formatting of its fields.
  if (level < root_logger.level()) return;
  Record record;
  record.foreign = true;
  record.fields["event"] = message;
  record.fields["level"] = level_name(level);
  record.fields["logger"] = component;
  record.fields["timestamp"] = utc_timestamp_now();
  record.stream = std::move(stream);
  root_logger.deliver(std::move(record));
}

std::filesystem::path LogSystem::log_dir() const {
  std::lock_guard lock(mutex_);
  return log_dir_;
}

LogSystem& log_system() {
  // Built on the first call; the language makes that happen once even when threads race.
  static LogSystem system;
  return system;
}

Logger& file_logger(const std::string& name) { return log_system().add_file_logger(name); }

}  // namespace vantrel::logs
