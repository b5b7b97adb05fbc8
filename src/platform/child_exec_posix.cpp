#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/child_exec.h"

extern char** environ;

namespace vantrel::platform {
namespace {

// A descriptor moved above the standard ones (kept close-on-exec); -1 on
// failure. The original is closed either way.
int above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// Where execvp would look for `program`, in order: the program itself
// when it names a path, else each folder of PATH ("" is the current one).
std::vector<std::string> search_places(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> places;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = folders.find(':', start);
    const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    places.push_back(folder.empty() ? program : folder + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return places;
}

// Errors after which execvp goes on to the next folder of PATH.
bool try_next_place(int error) {
  return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT ||
         error == EACCES;
}

int milliseconds_until(ChildClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildClock::now()).count();
  // Rounded up, so a deadline is never polled for just before it passes.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000));
}

}  // namespace

bool Pipe::open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(above_standard(fds[0]));
  write_end.reset(above_standard(fds[1]));
  return read_end.valid() && write_end.valid();
}

ExecPlan::ExecPlan(const std::vector<std::string>& argv,
                   const std::optional<std::map<std::string, std::string>>& env)
    : argv_store_(argv.empty() ? std::vector<std::string>{""} : argv), candidates_(search_places(argv_store_[0])) {
  for (auto& a : argv_store_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  // "/bin/sh <place> <arguments>": the place is filled in by the child.
  shell_argv_ = {const_cast<char*>("/bin/sh"), nullptr};
  shell_argv_.insert(shell_argv_.end(), argv_.begin() + 1, argv_.end());
  if (env) {
    for (const auto& [k, v] : *env) env_store_.push_back(k + "=" + v);
    for (auto& e : env_store_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    environment_ = envp_.data();
  } else {
    environment_ = environ;
  }
  const long open_max = sysconf(_SC_OPEN_MAX);
  if (open_max > 0) highest_fd_ = static_cast<int>(std::min<long>(open_max, 1 << 20)) - 1;
}

void ExecPlan::exec_or_report(int report_fd) noexcept {
  int failure = ENOENT;
  bool denied = false;
  for (auto& place : candidates_) {
    execve(place.c_str(), argv_.data(), environment_);
    if (errno == ENOEXEC) {
      shell_argv_[1] = place.data();
      execve("/bin/sh", shell_argv_.data(), environment_);
    }
    failure = errno;
    denied |= failure == EACCES;
    if (!try_next_place(failure)) break;
  }
  // Like execvp: a place that refused beats a later one that was missing.
  if (denied && try_next_place(failure)) failure = EACCES;
  (void)!::write(report_fd, &failure, sizeof failure);
  _exit(127);
}

void close_inherited(int keep, int highest_fd) noexcept {
  auto close_span = [highest_fd](unsigned low, unsigned high) {
    if (low > high) return;
    if (close_range(low, high, 0) == 0) return;
    // A kernel without close_range: one by one, up to the process's limit.
    for (unsigned fd = low; fd <= high && fd <= static_cast<unsigned>(highest_fd); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < 3) {
    close_span(3, ~0U);
  } else {
    close_span(3, static_cast<unsigned>(keep) - 1);
    close_span(static_cast<unsigned>(keep) + 1, ~0U);
  }
}

std::optional<int> exec_failure(int report_fd, ChildClock::time_point deadline) {
  int code = 0;
  std::size_t got = 0;
  while (got < sizeof code) {
    pollfd ready{report_fd, POLLIN, 0};
    const int n_ready = poll(&ready, 1, milliseconds_until(deadline));
    if (n_ready < 0 && errno == EINTR) continue;
    if (n_ready <= 0) return std::nullopt;  // still not run: the caller's limits take over
    const ssize_t n = ::read(report_fd, reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // closed by the exec: the program runs
    got += static_cast<std::size_t>(n);
  }
  return code;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

std::optional<int> wait_child(pid_t pid, ChildClock::time_point deadline) {
  auto pause = std::chrono::microseconds(500);
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return decode_status(status);
    // Reaped elsewhere already: there is nothing left to learn or to wait for.
    if (done < 0 && errno == ECHILD) return decode_status(0);
    const auto now = ChildClock::now();
    if (now >= deadline) return std::nullopt;
    // Most children end as their output closes: the first pauses are short.
    std::this_thread::sleep_for(std::min<ChildClock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
}

std::optional<int> kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  return wait_child(pid, ChildClock::now() + std::chrono::seconds(5));
}

}  // namespace vantrel::platform
