/*
 * Turns a log call into a Record and carries it to the handlers. The level methods end in log(),
 * which drops what is below the logger's level, fills in the fields and passes the record to
 * deliver(). From there it goes to the background writer or straight to dispatch(), which runs the
 * logger's own handlers and then the root's. The level and the writer pointer are atomics; mutex_
 * guards only the handler list.
 */
#include "logs/logger.h"

#include <execinfo.h>

#include <cstdlib>

#include "logs/background_writer.h"
#include "logs/web_stream.h"

namespace vantrel::logs {

Logger::Logger(std::string name, Level level, Logger* root)
    : name_(std::move(name)), level_(level), root_(root) {}

void Logger::debug(const Json& e, Json f, CallOptions o) { log(Level::Debug, e, std::move(f), o); }
void Logger::info(const Json& e, Json f, CallOptions o) { log(Level::Info, e, std::move(f), o); }
void Logger::warning(const Json& e, Json f, CallOptions o) { log(Level::Warning, e, std::move(f), o); }
void Logger::error(const Json& e, Json f, CallOptions o) { log(Level::Error, e, std::move(f), o); }
void Logger::critical(const Json& e, Json f, CallOptions o) { log(Level::Critical, e, std::move(f), o); }

void Logger::exception(const Json& event, const std::string& what, Json fields) {
  log(Level::Error, event, std::move(fields), CallOptions{false, what.empty() ? "exception" : what});
}

void Logger::log(Level level, const Json& event, Json fields, const CallOptions& opts) {
  if (level < level_.load()) return;
  Record record;
  record.fields = fields.is_object() ? std::move(fields) : Json::object();
  // Set after the caller's fields are taken over, so a caller's own "event", "level" or "logger"
  // is overwritten.
  record.fields["event"] = event;
  record.fields["level"] = level_name(level);
  record.fields["logger"] = name_;
  // Taken here, on the calling thread: the background thread's stack would say nothing about the
  // call.
  if (opts.stack_info) record.fields["stack"] = current_stack();
  if (!opts.exception.empty()) record.fields["exception"] = opts.exception;
  record.fields["timestamp"] = utc_timestamp_now();
  deliver(std::move(record));
}

void Logger::deliver(Record record) {
  if (BackgroundWriter* writer = writer_.load()) writer->post(*this, std::move(record));
  else dispatch(record);
}

void Logger::dispatch(const Record& record) {
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    // Handlers run on a copy, outside the lock, and the shared pointers keep them alive if
    // clear_handlers() runs meanwhile.
    std::lock_guard lock(mutex_);
    handlers = handlers_;
  }
  for (auto& h : handlers) h->handle(record);
  if (root_) root_->dispatch(record);
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void Logger::clear_handlers() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
}

bool Logger::has_handlers() const {
  std::lock_guard lock(mutex_);
  return !handlers_.empty();
}

std::shared_ptr<WebStreamHandler> Logger::web_stream_handler() const {
  std::lock_guard lock(mutex_);
  for (const auto& h : handlers_)
    if (auto web = std::dynamic_pointer_cast<WebStreamHandler>(h)) return web;
  return nullptr;
}

std::string current_stack() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string text;
  // Starts at 1 because frame 0 is this function; a failed symbol lookup gives empty text.
  for (int i = 1; symbols && i < count; ++i) text += std::string("  ") + symbols[i] + "\n";
  std::free(symbols);
  return text;
}

}  // namespace vantrel::logs
