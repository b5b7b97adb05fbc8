#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {

// The code a command reports when its time limit ran out and it was killed.
inline constexpr int kTimedOutCode = 225;

struct ProcessOptions {
  std::string stdin_text;               // written to the child, then closed
  std::optional<double> time_limit_s;   // kill the child's group when exceeded
  // The child's whole environment; the service's own when absent.
  std::optional<std::map<std::string, std::string>> env;
  // Error output goes to the same pipe as the output, in the order written
  // (what "2>&1" gives, without a shell).
  bool merge_error_output = false;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int rc = 0;           // exit status; 128+signal when killed; 127 when not started
  bool timed_out = false;
};

// Runs `argv` (argv[0] looked up on PATH) in its own process group without
// a shell, waits for it and collects both outputs.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// Runs `argv` with standard output and error merged into one pipe and
// hands each line (without its line break, a trailing "\r" kept) to
// `on_line` as it arrives; a text that `on_line` returns is written to the
// child's input, which otherwise stays open. `stdin_text` is written to
// the input first (how a secret reaches a child without its command line
// or environment). `on_started`, when given, gets the child's process id
// before any line is read. With `ends_with_service` the child is sent
// SIGTERM when this process dies, however it dies. Returns the exit status
// (127 when the program cannot be started).
int stream_process(const std::vector<std::string>& argv,
                   const std::optional<std::map<std::string, std::string>>& env,
                   const std::function<std::optional<std::string>(const std::string&)>& on_line,
                   const std::string& stdin_text = "", const std::function<void(int pid)>& on_started = {},
                   bool ends_with_service = false);

// Starts `argv` detached from the service (its own session, no inherited
// descriptors besides the standard ones) and does not wait for it.
// Returns the error text when the program could not be started.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env);

// The service's own environment as a map.
std::map<std::string, std::string> current_environment();

}  // namespace vantrel::platform

namespace vantrel::platform {

enum class StartOutcome { Succeeded, Failed, StillRunning, NotStarted };

// Starts `argv` in a session of its own and watches it for up to
// `grace_s`: a program that exits 0 in that time succeeded, one that exits
// otherwise failed, one still running is left to run (and reaped later).
StartOutcome start_and_watch(const std::vector<std::string>& argv, double grace_s);

}  // namespace vantrel::platform
