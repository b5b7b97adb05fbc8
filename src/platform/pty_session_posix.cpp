#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/child_exec.h"
#include "platform/pty_session.h"

namespace vantrel::platform {

namespace {
using Clock = ChildClock;
// How long a killed program may take to be reaped.
constexpr std::chrono::seconds kReapLimit{5};

// The child's side of the terminal becomes its controlling terminal and
// its standard descriptors. Async-signal-safe.
void take_terminal(int terminal) {
  setsid();
  ioctl(terminal, TIOCSCTTY, 0);
  dup2(terminal, 0);
  dup2(terminal, 1);
  dup2(terminal, 2);
}

}  // namespace

PtySession::PtySession(const std::vector<std::string>& argv,
                       const std::optional<std::map<std::string, std::string>>& env) {
  if (argv.empty()) throw std::runtime_error("empty command");
  ExecPlan plan(argv, env);
  Pipe report;
  int master = -1, terminal = -1;
  winsize size{24, 200, 0, 0};
  if (!report.open() || openpty(&master, &terminal, nullptr, nullptr, &size) != 0)
    throw std::runtime_error(std::string("cannot start a terminal: ") + std::strerror(errno));
  master_.reset(master);
  UniqueFd terminal_fd(terminal);
  // Before the fork, so no other thread's child inherits the terminal.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(terminal, F_SETFD, FD_CLOEXEC);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("cannot start a terminal: ") + std::strerror(errno));
  if (pid_ == 0) {
    take_terminal(terminal);
    close_inherited(report.write_end.get(), plan.highest_fd());
    plan.exec_or_report(report.write_end.get());
  }
  terminal_fd.reset();
  report.write_end.reset();
  // Said as the program's own first line would have been, so a dialogue
  // reads it like any other output.
  if (auto failure = exec_failure(report.read_end.get(), Clock::now() + kExecLimit))
    output_ = plan.program() + ": " + std::strerror(*failure) + "\r\n";
}

PtySession::~PtySession() {
  if (pid_ > 0 && !status_) {
    kill_now(SIGKILL);
    reap_until(Clock::now() + kReapLimit);
  }
}

bool PtySession::read_more(double time_limit_s) {
  if (ended_) return false;
  pollfd fd{master_.get(), POLLIN, 0};
  int ready = poll(&fd, 1, static_cast<int>(time_limit_s * 1000));
  if (ready <= 0) return true;  // nothing yet: the caller checks its clock
  char buffer[4096];
  ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  ended_ = true;  // EIO: the program closed its terminal
  return false;
}

PtySession::Wait PtySession::expect(const std::vector<std::string>& texts, double time_limit_s) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(time_limit_s * 1000));
  while (true) {
    size_t best_at = std::string::npos;
    int best = -1;
    for (size_t i = 0; i < texts.size(); ++i) {
      size_t at = output_.find(texts[i], consumed_);
      if (at != std::string::npos && at < best_at) {
        best_at = at;
        best = static_cast<int>(i);
      }
    }
    if (best >= 0) {
      Wait wait{Outcome::Matched, best, output_.substr(consumed_, best_at - consumed_)};
      consumed_ = best_at + texts[best].size();
      return wait;
    }
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return {Outcome::TimedOut, -1, output_.substr(consumed_)};
    if (!read_more(std::min(left, 0.2))) {
      Wait wait{Outcome::EndOfOutput, -1, output_.substr(consumed_)};
      consumed_ = output_.size();
      return wait;
    }
  }
}

void PtySession::send_line(const std::string& line) {
  std::string text = line + "\n";
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(master_.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  // The copy of a secret on our side goes as soon as it is sent.
  std::fill(text.begin(), text.end(), '\0');
}

std::string PtySession::read_to_end(double time_limit_s) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(time_limit_s * 1000));
  while (Clock::now() < deadline && read_more(0.2)) {
  }
  std::string rest = output_.substr(consumed_);
  consumed_ = output_.size();
  return rest;
}

bool PtySession::reap_until(Clock::time_point deadline) {
  if (!status_) status_ = wait_child(pid_, deadline);
  return status_.has_value();
}

std::optional<int> PtySession::wait_exit(double time_limit_s) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(time_limit_s * 1000));
  while (!reap_until(Clock::now())) {
    if (Clock::now() >= deadline) {
      kill_now(SIGKILL);
      reap_until(Clock::now() + kReapLimit);
      return std::nullopt;
    }
    // Keep the terminal drained so a chatty program is not blocked on it.
    if (!read_more(0.02)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *status_;
}

void PtySession::kill_now(int signal) {
  // forkpty made the program a session and group leader: its group holds
  // whatever it started, which must not outlive the dialogue.
  if (!status_) {
    ::kill(-pid_, signal);
    ::kill(pid_, signal);
  }
}

}  // namespace vantrel::platform
