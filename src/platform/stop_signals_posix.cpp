/*
 * Blocks a fixed set of signals and later collects them with sigtimedwait, which relies on that
 * blocking: an unblocked signal would take its default action and end the process. The other
 * functions redirect output and signal another process.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <time.h>

#include "platform/stop_signals.h"

namespace vantrel::platform {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool wait_for_stop_signal(std::chrono::milliseconds limit) {
  const sigset_t set = stop_signals();
  timespec wait{};
  // 1500 ms becomes 1 s and 500,000,000 ns, so tv_nsec stays below one second.
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  wait.tv_nsec = static_cast<long>(limit.count() % 1000) * 1'000'000;
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

}  // namespace vantrel::platform

namespace vantrel::platform {

void silence_standard_streams() {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  close(null_fd);
}

// kill reads 0 and negative ids as groups of processes, so only a positive id goes through.
bool ask_process_to_end(int pid) { return pid > 0 && kill(pid, SIGTERM) == 0; }

}  // namespace vantrel::platform
