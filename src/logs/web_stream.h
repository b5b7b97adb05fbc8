#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logs/handlers.h"

namespace vantrel::logs {

// A first-in first-out queue of stream texts. Safe for concurrent producers
// and one consumer. It holds at most `capacity` texts of at most
// `byte_capacity` bytes together: a log nobody follows would otherwise grow
// for the life of the process (every launch logs long scheduler answers),
// so when it is full the oldest texts go and are counted. The newest text
// always stays, however long.
class LogQueue {
 public:
  static constexpr size_t kDefaultCapacity = 10000;
  static constexpr size_t kDefaultByteCapacity = 1 << 20;

  explicit LogQueue(size_t capacity = kDefaultCapacity, size_t byte_capacity = kDefaultByteCapacity);
  void push(std::string text);
  // Waits up to `timeout` for the next text.
  std::optional<std::string> pop(std::chrono::milliseconds timeout);
  size_t size() const;
  // How many texts were dropped since the last call (and resets it).
  size_t take_dropped();

 private:
  const size_t capacity_;       // Constant after construction
  const size_t byte_capacity_;  // Constant after construction
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> items_;  // Guarded by mutex_
  size_t dropped_ = 0;             // Guarded by mutex_
  size_t bytes_ = 0;               // Guarded by mutex_: the texts' sizes together
};

// Keeps the live-stream form of every record it receives until the
// browser's stream of that log takes it.
class WebStreamHandler : public Handler {
 public:
  WebStreamHandler();
  void handle(const Record& record) override;

  // Replaces the queue with the records of a log file. Returns the error
  // text when the file is missing or unreadable. `skipped` counts lines that
  // could not be parsed.
  std::optional<std::string> reload_queue(const std::filesystem::path& log_path,
                                          size_t* skipped = nullptr);

  // The queue in use now; a reload swaps it.
  std::shared_ptr<LogQueue> queue() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<LogQueue> queue_;  // Guarded by mutex_
};

// The one log that may stream now: nothing means no stream may run.
class StreamSelector {
 public:
  void set(std::optional<std::string> name);
  bool is(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> current_ = std::string();  // Guarded by mutex_
};

// Produces the server-sent events of one log for as long as `selector`
// names it. Each call to next() does one turn of the loop: it returns the
// event text to send ("" when there is none this turn), or nothing when the
// stream must end. A turn waits at most `wait` for a record. When the
// queue dropped records since the last turn, the stream says how many.
class EventStream {
 public:
  EventStream(std::shared_ptr<WebStreamHandler> handler, std::string log_name,
              const StreamSelector& selector,
              std::chrono::milliseconds wait = std::chrono::milliseconds(300));
  std::optional<std::string> next();

 private:
  std::shared_ptr<WebStreamHandler> handler_;
  std::string log_name_;
  const StreamSelector& selector_;
  std::chrono::milliseconds wait_;
  std::string pending_;
};

}  // namespace vantrel::logs
