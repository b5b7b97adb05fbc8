#include <fcntl.h>
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/child_exec.h"
#include "platform/process.h"
#include "platform/thread_owner.h"

extern char** environ;

namespace vantrel::platform {
namespace {

using Clock = ChildClock;

// How long a child may go on after it closed its outputs, when its caller
// set no time limit: longer than any tool takes to exit.
constexpr std::chrono::seconds kExitGrace{60};

ProcessResult not_started(std::string why) {
  ProcessResult result;
  result.rc = 127;
  result.err = std::move(why);
  return result;
}

// In a child: asks for SIGTERM when the parent dies. The signal follows
// the parent's forking thread, which the streaming callers keep waiting
// until the child ends. A parent already gone is not waited for.
void end_with_parent(pid_t parent) {
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
#else
  (void)parent;  // elsewhere the child outlives a parent that was killed
#endif
}

// Forks a child that runs `plan` in a process group of its own with the
// given standard descriptors and nothing else inherited. In the parent:
// the child's id, or -1 (errno set).
pid_t fork_child(ExecPlan& plan, int in_fd, int out_fd, int err_fd, int report_fd, bool ends_with_parent = false) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (ends_with_parent) end_with_parent(parent);
    signal(SIGPIPE, SIG_DFL);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close_inherited(report_fd, plan.highest_fd());
    plan.exec_or_report(report_fd);
  }
  // Set on both sides: a kill of the group right after the fork must not
  // miss a child that has not run yet.
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// Reads one ready output into `text`; false once it is closed (and the
// descriptor is closed with it).
bool read_ready(UniqueFd& fd, std::string& text) {
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    text.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  fd.reset();
  return false;
}

// Writes what the child's input can take now; the input is closed once
// everything is written or the child stopped reading.
void write_ready(UniqueFd& fd, const std::string& input, size_t& written) {
  const ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
  if (n > 0) written += static_cast<size_t>(n);
  if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) fd.reset();
}

// Pumps the child's input and both outputs until the outputs close or
// time runs out. Each descriptor is closed here as soon as it is done
// with; the rest stay with their owners. False when the time ran out.
bool pump(UniqueFd& in, UniqueFd& out, UniqueFd& err, const std::string& input, ProcessResult& result,
          std::optional<Clock::time_point> deadline) {
  size_t written = 0;
  if (input.empty()) in.reset();
  while (out.valid() || err.valid()) {
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    const int ready = poll(fds, 3, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_ready(out, result.out);
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) read_ready(err, result.err);
    if (in.valid() && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) write_ready(in, input, written);
  }
  return true;
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return not_started("empty command");
  Pipe in, out, err, report;
  if (!in.open() || !out.open() || !err.open() || !report.open()) return not_started(std::strerror(errno));
  ExecPlan plan(argv, options.env);
  std::optional<Clock::time_point> deadline;
  if (options.time_limit_s) deadline = after(*options.time_limit_s);
  const pid_t pid = fork_child(plan, in.read_end.get(), out.write_end.get(),
                               (options.merge_error_output ? out : err).write_end.get(), report.write_end.get());
  if (pid < 0) return not_started(std::strerror(errno));
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  report.write_end.reset();
  ProcessResult result;
  if (auto failure = exec_failure(report.read_end.get(), deadline.value_or(Clock::now() + kExecLimit))) {
    (options.merge_error_output ? result.out : result.err) = std::strerror(*failure);
    result.rc = wait_child(pid, Clock::now() + kExecLimit).value_or(127);
    return result;
  }
  const bool finished = pump(in.write_end, out.read_end, err.read_end, options.stdin_text, result, deadline);
  // A child that closed its outputs may still run: the wait for its end
  // keeps the same limit.
  std::optional<int> status;
  if (finished) status = wait_child(pid, deadline.value_or(Clock::now() + kExitGrace));
  if (status) {
    result.rc = *status;
  } else {
    kill_and_reap(pid);
    result.timed_out = true;
    result.rc = kTimedOutCode;
  }
  return result;
}

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env) {
  if (argv.empty()) return "empty command";
  ExecPlan plan(argv, env);
  Pipe report;  // carries errno of a failed exec back; closes on success
  if (!report.open()) return std::strerror(errno);
  const pid_t middle = fork();
  if (middle < 0) return std::strerror(errno);
  if (middle == 0) {
    // The middle child exits at once so the program is reparented and never
    // left as a zombie of the service.
    setsid();
    if (fork() != 0) _exit(0);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    close_inherited(report.write_end.get(), plan.highest_fd());
    plan.exec_or_report(report.write_end.get());
  }
  report.write_end.reset();
  if (!wait_child(middle, Clock::now() + kExecLimit)) {
    // Only the middle child: its group is the program's too.
    ::kill(middle, SIGKILL);
    wait_child(middle, Clock::now() + kExecLimit);
  }
  if (auto failure = exec_failure(report.read_end.get(), Clock::now() + kExecLimit))
    return std::string(std::strerror(*failure)) + ": " + argv[0];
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

namespace vantrel::platform {
namespace {

// How often a program left running is checked for its end.
constexpr std::chrono::seconds kReapInterval{1};

// A program still running after its start is reaped when it ends, by a
// thread the process owns; at shutdown that thread stops waiting.
void reap_later(pid_t pid) {
  process_threads().start([pid] {
    while (!wait_child(pid, Clock::now()) && process_threads().pause(kReapInterval)) {
    }
  });
}

}  // namespace

StartOutcome start_and_watch(const std::vector<std::string>& argv, double grace_s) {
  if (argv.empty()) return StartOutcome::NotStarted;
  ExecPlan plan(argv, std::nullopt);
  Pipe report;
  if (!report.open()) return StartOutcome::NotStarted;
  const pid_t pid = fork();
  if (pid < 0) return StartOutcome::NotStarted;
  if (pid == 0) {
    setsid();
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    close_inherited(report.write_end.get(), plan.highest_fd());
    plan.exec_or_report(report.write_end.get());
  }
  report.write_end.reset();
  if (exec_failure(report.read_end.get(), Clock::now() + kExecLimit)) {
    wait_child(pid, Clock::now() + kExecLimit);
    return StartOutcome::NotStarted;
  }
  if (auto status = wait_child(pid, after(grace_s)))
    return *status == 0 ? StartOutcome::Succeeded : StartOutcome::Failed;
  reap_later(pid);
  return StartOutcome::StillRunning;
}

}  // namespace vantrel::platform

namespace vantrel::platform {
namespace {

// Hands each complete line of `pending` to `deliver` and keeps the rest.
// A carriage return ends a line too: progress meters redraw one line with
// it, and each redraw must reach the reader as it happens.
void deliver_lines(std::string& pending, const std::function<void(const std::string&)>& deliver) {
  for (size_t end = pending.find_first_of("\r\n"); end != std::string::npos; end = pending.find_first_of("\r\n")) {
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

// Reads the merged output until it closes, line by line.
void read_lines(int fd, const std::function<void(const std::string&)>& deliver) {
  std::string pending;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    deliver_lines(pending, deliver);
  }
  if (!pending.empty()) deliver(pending);
}

}  // namespace

int stream_process(const std::vector<std::string>& argv,
                   const std::optional<std::map<std::string, std::string>>& env,
                   const std::function<std::optional<std::string>(const std::string&)>& on_line,
                   const std::string& stdin_text, const std::function<void(int pid)>& on_started,
                   bool ends_with_service) {
  if (argv.empty()) return 127;
  Pipe in, out, report;
  if (!in.open() || !out.open() || !report.open()) return 127;
  ExecPlan plan(argv, env);
  const pid_t pid = fork_child(plan, in.read_end.get(), out.write_end.get(), out.write_end.get(), report.write_end.get(),
                               ends_with_service);
  if (pid < 0) return 127;
  in.read_end.reset();
  out.write_end.reset();
  report.write_end.reset();
  if (on_started) on_started(static_cast<int>(pid));
  auto deliver = [&](const std::string& line) {
    if (auto reply = on_line(line)) (void)!::write(in.write_end.get(), reply->data(), reply->size());
  };
  if (auto failure = exec_failure(report.read_end.get(), Clock::now() + kExecLimit)) {
    on_line(std::strerror(*failure));  // no reply: nobody reads it
    return wait_child(pid, Clock::now() + kExecLimit).value_or(127);
  }
  // Small enough for the pipe's buffer: the write cannot block.
  if (!stdin_text.empty()) (void)!::write(in.write_end.get(), stdin_text.data(), stdin_text.size());
  read_lines(out.read_end.get(), deliver);
  out.read_end.reset();
  in.write_end.reset();
  if (auto status = wait_child(pid, Clock::now() + kExitGrace)) return *status;
  return kill_and_reap(pid).value_or(128 + SIGKILL);
}

}  // namespace vantrel::platform
