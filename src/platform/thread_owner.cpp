#include "platform/thread_owner.h"

#include <system_error>
#include <vector>

namespace vantrel::platform {

ThreadOwner::~ThreadOwner() {
  std::list<Member> members;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    members.swap(members_);
  }
  changed_.notify_all();
  for (auto& member : members)
    if (member.thread.joinable()) member.thread.join();
}

void ThreadOwner::join_finished() {
  for (auto it = members_.begin(); it != members_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // A finished body has returned; join only waits for the thread's exit.
    if (it->thread.joinable()) it->thread.join();
    it = members_.erase(it);
  }
}

bool ThreadOwner::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  join_finished();
  auto& member = members_.emplace_back();
  try {
    member.thread = std::thread([this, &member, body = std::move(body)] {
      body();
      {
        std::lock_guard done_lock(mutex_);
        member.done = true;
      }
      changed_.notify_all();
    });
  } catch (const std::system_error&) {
    members_.pop_back();
    return false;
  }
  return true;
}

bool ThreadOwner::pause(std::chrono::duration<double> duration) {
  std::unique_lock lock(mutex_);
  if (duration.count() <= 0) return !stopping_;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  changed_.wait_until(lock, until, [this] { return stopping_; });
  return !stopping_;
}

bool ThreadOwner::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

size_t ThreadOwner::stop_and_join(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  const auto until = std::chrono::steady_clock::now() + limit;
  // A member may be the one stopping the owner (the thread that ends the
  // process): it cannot wait for itself.
  const auto self = std::this_thread::get_id();
  changed_.wait_until(lock, until, [this, self] {
    for (const auto& member : members_)
      if (!member.done && member.thread.get_id() != self) return false;
    return true;
  });
  join_finished();
  return members_.size();
}

size_t ThreadOwner::running() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& member : members_)
    if (!member.done) ++count;
  return count;
}

ThreadOwner& process_threads() {
  // Never destroyed: the process ends with _exit after stop_and_join, and
  // a static destructor would wait on threads that outlived the limit.
  static auto* owner = new ThreadOwner();
  return *owner;
}

}  // namespace vantrel::platform
