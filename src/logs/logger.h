#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logs/handlers.h"
#include "logs/level.h"
#include "logs/record.h"

namespace vantrel::logs {

class WebStreamHandler;
class BackgroundWriter;

// Extra facts attached to one call.
struct CallOptions {
  bool stack_info = false;       // add the call stack as "stack"
  std::string exception;         // non-empty: add it as "exception"
};

// A named structured logger. Records pass its level, go to its own
// handlers and then to the root logger's. Safe for concurrent use.
// Asks for the call stack in the record.
inline const CallOptions kWithStack{true, ""};

class Logger {
 public:
  Logger(std::string name, Level level, Logger* root);

  const std::string& name() const { return name_; }
  Level level() const { return level_.load(); }
  void set_level(Level level) { level_.store(level); }

  void debug(const Json& event, Json fields = Json::object(), CallOptions opts = {});
  void info(const Json& event, Json fields = Json::object(), CallOptions opts = {});
  void warning(const Json& event, Json fields = Json::object(), CallOptions opts = {});
  void error(const Json& event, Json fields = Json::object(), CallOptions opts = {});
  void critical(const Json& event, Json fields = Json::object(), CallOptions opts = {});
  // An error record that carries the text of the exception being handled.
  void exception(const Json& event, const std::string& what, Json fields = Json::object());

  void log(Level level, const Json& event, Json fields, const CallOptions& opts);

  void add_handler(std::shared_ptr<Handler> handler);
  bool has_handlers() const;
  void clear_handlers();
  // The first live-stream handler among this logger's own handlers.
  std::shared_ptr<WebStreamHandler> web_stream_handler() const;

  // Hands a finished record to this logger's handlers (and the root's).
  void dispatch(const Record& record);
  // The same through the background writer when there is one.
  void deliver(Record record);
  // Records are delivered through `writer` from now on (nothing: on the
  // calling thread). The writer must outlive its use here.
  void write_through(BackgroundWriter* writer) { writer_.store(writer); }

 private:
  const std::string name_;  // Constant after construction
  std::atomic<Level> level_;
  Logger* const root_;      // null for the root logger itself
  std::atomic<BackgroundWriter*> writer_{nullptr};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Handler>> handlers_;  // Guarded by mutex_
};

// The formatted call stack of the caller.
std::string current_stack();

}  // namespace vantrel::logs
