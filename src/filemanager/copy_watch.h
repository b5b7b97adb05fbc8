#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <map>
#include <string>
#include <thread>

#include "filemanager/copy_progress.h"

namespace vantrel::filemanager {

// How long a copy may show no progress before it is stopped: long enough
// for a slow link to move the next megabyte, short enough that a hung
// connection does not hold a transfer (and its ssh) open for good.
inline constexpr std::chrono::seconds kCopyStallLimit{120};

// Watches the copy that the constructing thread runs next, through its
// stream file. When the output shows no progress (copy_progress.h) for
// `stall_limit`, the watch writes the reason to the stream and ends the
// copy: every program that thread started gets SIGTERM to its process
// group, and SIGKILL when it is still there two seconds later. The copy's
// runner then writes the stream's one end marker (the failure marker, as
// the copy was killed). Construct it on the copy's thread, and destroy it
// there after the copy returned. Ending the copy needs Linux's list of a
// thread's children; elsewhere the watch only writes the reason.
class CopyWatch {
 public:
  CopyWatch(std::filesystem::path stream_file, std::chrono::milliseconds stall_limit);
  ~CopyWatch();
  CopyWatch(const CopyWatch&) = delete;
  CopyWatch& operator=(const CopyWatch&) = delete;

  // True once the copy was stopped for want of progress.
  bool stalled() const { return stalled_; }

 private:
  using Clock = std::chrono::steady_clock;
  void watch();
  bool read_progress();
  void note_reason() const;
  void stop_copy();

  const std::filesystem::path stream_file_;
  const std::chrono::milliseconds stall_limit_;
  const pid_t copy_thread_;  // the thread that starts the copy's programs
  std::uintmax_t read_up_to_ = 0;  // Watch thread only
  std::string pending_;            // Watch thread only: an unfinished line
  CopyProgress progress_;          // Watch thread only
  bool ended_ = false;             // Watch thread only: an end marker was seen
  std::map<pid_t, Clock::time_point> terminated_;  // Watch thread only
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  bool copy_returned_ = false;  // Guarded by mutex_
  std::thread thread_;
};

}  // namespace vantrel::filemanager
