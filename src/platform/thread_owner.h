#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vantrel::platform {

// Owns threads that outlive the call that started them (a launch, a
// tunnel's watcher, a copy), so that none is ever detached: a finished
// thread is joined when the next one starts, the rest when the owner
// stops. Bodies that wait a long time pause through `pause`, which ends
// early once the owner is stopping. Safe for concurrent use.
class ThreadOwner {
 public:
  ThreadOwner() = default;
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;
  // Stops and joins every thread, however long they take.
  ~ThreadOwner();

  // Runs `body` on a new thread. False (nothing started) once stopping,
  // or when no thread can be created.
  bool start(std::function<void()> body);

  // Waits `duration` unless the owner starts stopping first; false when
  // it is stopping (the caller should wind up).
  bool pause(std::chrono::duration<double> duration);
  bool stopping() const;

  // Asks every thread to end, then joins those that end within `limit`;
  // returns how many still run (the process ends without them). Safe to
  // call from one of the owner's own threads, which is not waited for.
  size_t stop_and_join(std::chrono::milliseconds limit);

  // Threads started and not yet ended.
  size_t running() const;

 private:
  struct Member {
    std::thread thread;
    bool done = false;  // Guarded by mutex_
  };
  void join_finished();  // REQUIRES: mutex_ held; joins outside it would block start

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;          // Guarded by mutex_
  std::list<Member> members_;      // Guarded by mutex_
};

// The owner of the process's own background threads, stopped once on the
// way out.
ThreadOwner& process_threads();

}  // namespace vantrel::platform
