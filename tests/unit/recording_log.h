#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "logs/handlers.h"

namespace vantrel::testing {

// A log handler that keeps every record it is given, for tests that check
// what was logged. Safe for concurrent use: loggers call it from any thread.
class RecordingLog : public logs::Handler {
 public:
  void handle(const logs::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record.fields);
  }

  // Every record's fields, in the order logged.
  std::vector<logs::Json> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // The events logged, in order; only those of `level` when one is given.
  std::vector<std::string> events(const std::string& level = "") const {
    std::vector<std::string> found;
    for (const auto& r : records())
      if (level.empty() || r.value("level", "") == level) found.push_back(r.value("event", ""));
    return found;
  }

  // Whether an event was logged at `level` with exactly this text.
  bool has(const std::string& level, const std::string& event) const {
    for (const auto& r : records())
      if (r.value("level", "") == level && r.value("event", "") == event) return true;
    return false;
  }

  // The events, one a line, for searching and for failure messages.
  std::string events_text() const {
    std::string text;
    for (const auto& e : events()) text += e + "\n";
    return text;
  }

  // Every record as a JSON line, for searching and for failure messages.
  std::string text() const {
    std::string text;
    for (const auto& r : records()) text += r.dump() + "\n";
    return text;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logs::Json> records_;  // Guarded by mutex_
};

}  // namespace vantrel::testing
