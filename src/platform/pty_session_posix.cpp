#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/pty_session.h"

extern char** environ;

namespace vantrel::platform {

namespace {
using Clock = std::chrono::steady_clock;
}

PtySession::PtySession(const std::vector<std::string>& argv,
                       const std::optional<std::map<std::string, std::string>>& env) {
  if (argv.empty()) throw std::runtime_error("empty command");
  std::vector<std::string> args = argv, env_text;
  std::vector<char*> c_args, c_env;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  if (env) {
    for (const auto& [k, v] : *env) env_text.push_back(k + "=" + v);
    for (auto& e : env_text) c_env.push_back(e.data());
    c_env.push_back(nullptr);
  }
  winsize size{24, 200, 0, 0};
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error(std::string("cannot start a terminal: ") + std::strerror(errno));
  if (pid_ == 0) {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    execvpe(c_args[0], c_args.data(), env ? c_env.data() : environ);
    std::string message = std::string(c_args[0]) + ": " + std::strerror(errno) + "\n";
    (void)!write(1, message.data(), message.size());
    _exit(127);
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
  if (pid_ > 0 && !status_) {
    kill_now(SIGKILL);
    reap(0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtySession::read_more(double time_limit_s) {
  if (ended_) return false;
  pollfd fd{master_, POLLIN, 0};
  int ready = poll(&fd, 1, static_cast<int>(time_limit_s * 1000));
  if (ready <= 0) return true;  // nothing yet: the caller checks its clock
  char buffer[4096];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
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
    ssize_t n = ::write(master_, data, left);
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

bool PtySession::reap(int flags) {
  if (status_) return true;
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {
  }
  if (done != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> PtySession::wait_exit(double time_limit_s) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(time_limit_s * 1000));
  while (!reap(WNOHANG)) {
    if (Clock::now() >= deadline) {
      kill_now(SIGKILL);
      reap(0);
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
