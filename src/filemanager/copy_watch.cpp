#include "filemanager/copy_watch.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "filemanager/stream_files.h"

namespace vantrel::filemanager {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A program that ignores SIGTERM this long is killed.
constexpr auto kTermGrace = 2s;

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(limit.count()) / 1000.0);
}

pid_t this_thread_id() {
#if defined(__linux__)
  return ::gettid();
#else
  return 0;
#endif
}

// The processes `thread` of this process started and has not reaped yet
// (none known where the system does not list them).
std::vector<pid_t> children_of_thread(pid_t thread) {
  std::vector<pid_t> children;
  if (thread <= 0) return children;
  std::ifstream list(fmt::format("/proc/self/task/{}/children", thread));
  for (pid_t pid = 0; list >> pid;)
    if (pid > 0) children.push_back(pid);
  return children;
}

void signal_group(pid_t pid, int sig) {
  ::kill(-pid, sig);  // the copy's programs run in a group of their own
  ::kill(pid, sig);   // one that has not made its group yet
}

}  // namespace

CopyWatch::CopyWatch(fs::path stream_file, std::chrono::milliseconds stall_limit)
    : stream_file_(std::move(stream_file)), stall_limit_(stall_limit), copy_thread_(this_thread_id()) {
  thread_ = std::thread([this] { watch(); });
}

CopyWatch::~CopyWatch() {
  {
    std::lock_guard lock(mutex_);
    copy_returned_ = true;
  }
  done_.notify_all();
  thread_.join();
}

void CopyWatch::watch() {
  const auto tick = std::clamp<std::chrono::milliseconds>(stall_limit_ / 10, 50ms, 1000ms);
  auto last_progress = Clock::now();
  std::unique_lock lock(mutex_);
  while (!done_.wait_for(lock, tick, [this] { return copy_returned_; })) {
    lock.unlock();
    if (!stalled_) {
      if (read_progress()) last_progress = Clock::now();
      if (!ended_ && Clock::now() - last_progress >= stall_limit_) {
        note_reason();
        stalled_ = true;
      }
    }
    // Also ends a retry the runner starts after the first program ended.
    if (stalled_) stop_copy();
    lock.lock();
  }
}

// Reads what the copy wrote since the last turn; true when a line shows progress.
bool CopyWatch::read_progress() {
  std::ifstream in(stream_file_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(read_up_to_));
  std::ostringstream fresh;
  fresh << in.rdbuf();
  const std::string text = fresh.str();
  read_up_to_ += text.size();
  pending_ += text;
  bool moved = false;
  for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
    moved = progress_.moved(std::string_view(pending_).substr(0, end)) || moved;
    pending_.erase(0, end + 1);
  }
  ended_ = pending_.ends_with(kEndMarker) || pending_.ends_with(kErrorMarker);
  return moved;
}

void CopyWatch::note_reason() const {
  std::ofstream(stream_file_, std::ios::app | std::ios::binary)
      << "The copy was stopped: no progress for " << seconds_text(stall_limit_) << ".\n"
      << std::flush;
}

void CopyWatch::stop_copy() {
  const auto now = Clock::now();
  for (pid_t pid : children_of_thread(copy_thread_)) {
    auto sent = terminated_.find(pid);
    if (sent == terminated_.end()) {
      signal_group(pid, SIGTERM);
      terminated_.emplace(pid, now);
    } else if (now - sent->second >= kTermGrace) {
      signal_group(pid, SIGKILL);
    }
  }
}

}  // namespace vantrel::filemanager
