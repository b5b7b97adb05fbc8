#include "logs/background_writer.h"

#include <fmt/format.h>

#include "logs/level.h"
#include "logs/logger.h"

namespace vantrel::logs {

BackgroundWriter::BackgroundWriter(Logger& root, size_t capacity)
    : root_(root), capacity_(capacity > 0 ? capacity : 1), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
  flush(kStopLimit);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void BackgroundWriter::post(Logger& logger, Record record) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    ++posted_;
    if (queue_.size() >= capacity_) {
      // Counted as delivered, so a flush does not wait for it.
      ++dropped_;
      ++dropped_total_;
      ++delivered_count_;
      return;
    }
    queue_.push_back({&logger, std::move(record)});
    // The writer sleeps only on an empty queue or while a batch gathers,
    // which a half-full queue cuts short.
    wake = queue_.size() == 1 || queue_.size() == half_full();
  }
  if (wake) work_.notify_one();
}

bool BackgroundWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const uint64_t target = posted_;
  ++flushes_waiting_;
  work_.notify_one();
  bool done = delivered_.wait_for(lock, limit, [&] { return delivered_count_ >= target; });
  --flushes_waiting_;
  return done;
}

uint64_t BackgroundWriter::dropped_total() const {
  std::lock_guard lock(mutex_);
  return dropped_total_;
}

void BackgroundWriter::deliver_dropped_notice(size_t dropped) {
  Record notice;
  notice.fields["event"] = fmt::format(
      "{} log record(s) were dropped: records came faster than the log files and console took them", dropped);
  notice.fields["dropped"] = dropped;
  notice.fields["level"] = level_name(Level::Warning);
  notice.fields["logger"] = root_.name();
  notice.fields["timestamp"] = utc_timestamp_now();
  root_.dispatch(notice);
}

// A handler that throws loses its record, never the writer's thread.
void BackgroundWriter::deliver(Item& item) {
  try {
    item.logger->dispatch(item.record);
  } catch (...) {
  }
}

// Waking the writer for every record would cost a thread switch per HTTP
// request; instead the first record of a quiet spell starts a short
// gathering time and the batch is written at its end (or sooner when a
// flush waits or the queue fills up).
void BackgroundWriter::run() {
  std::deque<Item> batch;
  while (true) {
    size_t dropped = 0;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty() || dropped_ > 0; });
      work_.wait_for(lock, kGatherTime,
                     [this] { return stopping_ || flushes_waiting_ > 0 || queue_.size() >= half_full(); });
      if (queue_.empty() && dropped_ == 0 && stopping_) return;
      batch.swap(queue_);
      dropped = std::exchange(dropped_, 0);
    }
    for (Item& item : batch) deliver(item);
    // Records are dropped only while the queue is full, so after all it held.
    if (dropped) deliver_dropped_notice(dropped);
    {
      std::lock_guard lock(mutex_);
      delivered_count_ += batch.size();
    }
    batch.clear();
    delivered_.notify_all();
  }
}

}  // namespace vantrel::logs
