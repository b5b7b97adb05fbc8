#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "logs/record.h"

namespace vantrel::logs {

class Logger;

// Hands log records to their loggers' handlers on a thread of its own, so
// that a thread that logs (an HTTP request) never waits for a record to be
// formatted, written and flushed. Records reach the handlers in the order
// they were posted. Safe for concurrent use.
class BackgroundWriter {
 public:
  static constexpr size_t kDefaultCapacity = 10000;

  // `root` receives the notice about dropped records; it must outlive the
  // writer.
  explicit BackgroundWriter(Logger& root, size_t capacity = kDefaultCapacity);
  // Delivers what is queued (at most `kStopLimit`), then ends the thread.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues `record` for `logger` (which must outlive the writer). Never
  // waits: when the queue is full the record is dropped and counted, and a
  // warning saying how many went ahead of the next record delivered.
  void post(Logger& logger, Record record);

  // Waits until every record posted before the call has been delivered,
  // for at most `limit`. True when they all were.
  bool flush(std::chrono::milliseconds limit);

  // Records dropped since the writer started.
  uint64_t dropped_total() const;

  static constexpr std::chrono::milliseconds kStopLimit{2000};
  // How long the writer lets records gather before it writes them: what
  // the live stream and the files may lag behind.
  static constexpr std::chrono::milliseconds kGatherTime{20};

 private:
  struct Item {
    Logger* logger;
    Record record;
  };
  void run();
  void deliver(Item& item);
  size_t half_full() const { return capacity_ / 2 + 1; }
  void deliver_dropped_notice(size_t dropped);

  Logger& root_;
  const size_t capacity_;  // Constant after construction
  mutable std::mutex mutex_;
  std::condition_variable work_;       // a record was posted, or stop
  std::condition_variable delivered_;  // the delivered count moved on
  std::deque<Item> queue_;             // Guarded by mutex_
  size_t dropped_ = 0;                 // Guarded by mutex_; not yet reported
  uint64_t dropped_total_ = 0;         // Guarded by mutex_
  uint64_t posted_ = 0;                // Guarded by mutex_; includes dropped records
  uint64_t delivered_count_ = 0;       // Guarded by mutex_; includes dropped records
  int flushes_waiting_ = 0;            // Guarded by mutex_
  bool stopping_ = false;              // Guarded by mutex_
  std::thread thread_;                 // Started last, in the constructor
};

}  // namespace vantrel::logs
