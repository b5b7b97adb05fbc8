#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

// Starting a child from a threaded process. Between fork and exec the
// child may only make async-signal-safe calls: another thread may have
// held the allocator's lock at the fork, and the child would wait on it
// for ever. So everything the child needs is built before the fork, and
// whatever must be said about a failed exec is said by the parent.
namespace vantrel::platform {

using ChildClock = std::chrono::steady_clock;

// How long a child may take from fork to a successful exec.
inline constexpr std::chrono::seconds kExecLimit{10};

// A pipe whose ends are close-on-exec and numbered above 2, so placing a
// child's standard descriptors never overwrites one of them.
struct Pipe {
  UniqueFd read_end, write_end;
  // False (errno set) when the pipe could not be made.
  bool open();
};

// The program, its arguments and its environment in the form exec wants,
// and every place the program may be found, as execvp would search them.
// Built in the parent; used in the child. Not copyable or movable: the
// arrays point into the strings it holds.
class ExecPlan {
 public:
  // `env` is the child's whole environment; the service's own when absent.
  ExecPlan(const std::vector<std::string>& argv, const std::optional<std::map<std::string, std::string>>& env);
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  const std::string& program() const { return argv_store_.front(); }
  int highest_fd() const { return highest_fd_; }

  // In the child: runs the program from the first place that holds it
  // (a file without the magic of an executable runs under /bin/sh, as
  // execvp does); when none runs, writes errno to `report_fd` and exits
  // 127. Async-signal-safe.
  [[noreturn]] void exec_or_report(int report_fd) noexcept;

 private:
  std::vector<std::string> argv_store_, env_store_, candidates_;
  std::vector<char*> argv_, envp_, shell_argv_;
  char** environment_ = nullptr;
  int highest_fd_ = 1023;
};

// In the child: closes every descriptor above 2 except `keep` (-1 for
// none), with close_range where the kernel has it. Async-signal-safe.
void close_inherited(int keep, int highest_fd) noexcept;

// In the parent, with the read end of the pipe whose (close-on-exec)
// write end the child reports through: the child's errno when its program
// could not be run; nothing once it runs, or when `deadline` passed first.
std::optional<int> exec_failure(int report_fd, ChildClock::time_point deadline);

// The exit status as Vantrel reports it: the code, or 128+signal.
int decode_status(int status);

// Reaps `pid` once it ended by `deadline` and returns its decoded status;
// nothing while it still runs.
std::optional<int> wait_child(pid_t pid, ChildClock::time_point deadline);

// Kills `pid`'s process group and `pid` itself, then reaps it within a few
// seconds; its decoded status, or nothing when it could not be reaped.
std::optional<int> kill_and_reap(pid_t pid);

}  // namespace vantrel::platform
