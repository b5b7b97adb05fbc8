#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/process.h"

extern char** environ;

namespace vantrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void close_both() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    read_end = write_end = -1;
  }
};

// Owned copies of argv and envp in the form execve wants.
class ExecArgs {
 public:
  ExecArgs(const std::vector<std::string>& argv,
           const std::optional<std::map<std::string, std::string>>& env) {
    for (const auto& a : argv) argv_store_.push_back(a);
    for (auto& a : argv_store_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    if (env) {
      for (const auto& [k, v] : *env) env_store_.push_back(k + "=" + v);
      for (auto& e : env_store_) envp_.push_back(e.data());
      envp_.push_back(nullptr);
    }
  }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.empty() ? environ : envp_.data(); }

 private:
  std::vector<std::string> argv_store_, env_store_;
  std::vector<char*> argv_, envp_;
};

// In the child: stdio from the pipes, everything else closed, then exec.
[[noreturn]] void exec_child(ExecArgs& args, int in_fd, int out_fd, int err_fd) {
  setpgid(0, 0);
  signal(SIGPIPE, SIG_DFL);
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  close_range(3, ~0U, 0);
  execvpe(args.argv()[0], args.argv(), args.envp());
  const char* msg = std::strerror(errno);
  (void)!write(2, msg, std::strlen(msg));
  _exit(127);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Pumps stdin, stdout and stderr until both outputs close or time runs out.
// Returns false when the time limit was reached.
bool pump(int in_fd, int out_fd, int err_fd, const std::string& input, ProcessResult& result,
          std::optional<Clock::time_point> deadline) {
  size_t written = 0;
  if (input.empty()) { ::close(in_fd); in_fd = -1; }
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    int ready = poll(fds, 3, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) { ::close(in_fd); in_fd = -1; }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  return true;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) { result.rc = 127; result.err = "empty command"; return result; }
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    in.close_both(); out.close_both(); err.close_both();
    result.rc = 127;
    result.err = std::strerror(errno);
    return result;
  }
  ExecArgs args(argv, options.env);
  pid_t pid = fork();
  if (pid == 0)
    exec_child(args, in.read_end, out.write_end, options.merge_error_output ? out.write_end : err.write_end);
  ::close(in.read_end); ::close(out.write_end); ::close(err.write_end);
  if (pid < 0) {
    ::close(in.write_end); ::close(out.read_end); ::close(err.read_end);
    result.rc = 127;
    result.err = std::strerror(errno);
    return result;
  }
  std::optional<Clock::time_point> deadline;
  if (options.time_limit_s)
    deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(*options.time_limit_s * 1000));
  bool finished = pump(in.write_end, out.read_end, err.read_end, options.stdin_text, result, deadline);
  if (!finished) {
    kill(-pid, SIGKILL);
    ::close(out.read_end); ::close(err.read_end);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  result.rc = decode_status(status);
  if (!finished) {
    result.timed_out = true;
    result.rc = kTimedOutCode;
  }
  return result;
}

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env) {
  if (argv.empty()) return "empty command";
  ExecArgs args(argv, env);
  Pipe report;  // carries errno of a failed exec back; closes on success
  if (!report.open()) return std::strerror(errno);
  pid_t middle = fork();
  if (middle < 0) { report.close_both(); return std::strerror(errno); }
  if (middle == 0) {
    // The middle child exits at once so the program is reparented and never
    // left as a zombie of the service.
    setsid();
    if (fork() != 0) _exit(0);
    ::close(report.read_end);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    int report_fd = report.write_end;
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report_fd) ::close(fd);
    execvpe(args.argv()[0], args.argv(), args.envp());
    int code = errno;
    (void)!write(report_fd, &code, sizeof code);
    _exit(127);
  }
  ::close(report.write_end);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
  int code = 0;
  ssize_t n;
  while ((n = read(report.read_end, &code, sizeof code)) < 0 && errno == EINTR) {}
  ::close(report.read_end);
  if (n == sizeof code) return std::string(std::strerror(code)) + ": " + argv[0];
  return std::nullopt;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

}  // namespace vantrel::platform

#include <thread>

namespace vantrel::platform {

StartOutcome start_and_watch(const std::vector<std::string>& argv, double grace_s) {
  if (argv.empty()) return StartOutcome::NotStarted;
  ExecArgs args(argv, std::nullopt);
  Pipe report;
  if (!report.open()) return StartOutcome::NotStarted;
  pid_t pid = fork();
  if (pid < 0) { report.close_both(); return StartOutcome::NotStarted; }
  if (pid == 0) {
    setsid();
    ::close(report.read_end);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report.write_end) ::close(fd);
    execvpe(args.argv()[0], args.argv(), args.envp());
    int code = errno;
    (void)!write(report.write_end, &code, sizeof code);
    _exit(127);
  }
  ::close(report.write_end);
  int code = 0;
  ssize_t n;
  while ((n = read(report.read_end, &code, sizeof code)) < 0 && errno == EINTR) {}
  ::close(report.read_end);
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(grace_s * 1000));
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (n == sizeof code) return StartOutcome::NotStarted;
      return decode_status(status) == 0 ? StartOutcome::Succeeded : StartOutcome::Failed;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::thread([pid] {
    int ignored;
    waitpid(pid, &ignored, 0);
  }).detach();
  return StartOutcome::StillRunning;
}

}  // namespace vantrel::platform

namespace vantrel::platform {

int stream_process(const std::vector<std::string>& argv,
                   const std::optional<std::map<std::string, std::string>>& env,
                   const std::function<std::optional<std::string>(const std::string&)>& on_line,
                   const std::string& stdin_text, const std::function<void(int pid)>& on_started) {
  if (argv.empty()) return 127;
  Pipe in, out;
  if (!in.open() || !out.open()) { in.close_both(); out.close_both(); return 127; }
  ExecArgs args(argv, env);
  pid_t pid = fork();
  if (pid == 0) exec_child(args, in.read_end, out.write_end, out.write_end);
  ::close(in.read_end);
  ::close(out.write_end);
  if (pid < 0) { ::close(in.write_end); ::close(out.read_end); return 127; }
  if (on_started) on_started(static_cast<int>(pid));
  // Small enough for the pipe's buffer: the write cannot block.
  if (!stdin_text.empty()) (void)!write(in.write_end, stdin_text.data(), stdin_text.size());
  std::string pending;
  char buffer[8192];
  auto deliver = [&](const std::string& line) {
    if (auto reply = on_line(line)) (void)!write(in.write_end, reply->data(), reply->size());
  };
  while (true) {
    ssize_t n = read(out.read_end, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // A carriage return ends a line too: progress meters redraw one line
    // with it, and each redraw must reach the reader as it happens.
    for (size_t end = pending.find_first_of("\r\n"); end != std::string::npos;
         end = pending.find_first_of("\r\n")) {
      const bool carriage_return = pending[end] == '\r';
      if (carriage_return && end + 1 == pending.size()) break;  // maybe "\r\n" split across reads
      size_t consumed = end + 1;
      if (carriage_return && pending[end + 1] == '\n') ++consumed;
      std::string line = pending.substr(0, end);
      pending.erase(0, consumed);
      if (carriage_return && consumed == end + 1 && line.empty()) continue;  // a redraw's leading "\r"
      deliver(line);
    }
  }
  if (!pending.empty()) deliver(pending);
  ::close(out.read_end);
  ::close(in.write_end);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return decode_status(status);
}

}  // namespace vantrel::platform
