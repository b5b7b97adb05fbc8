#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vantrel::platform {

// One local program to run, without a shell.
struct CommandRequest {
  std::vector<std::string> argv;
  // The child's whole environment; the service's own when absent.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<double> time_limit_s;
  std::string stdin_text;
  // Streaming only: told the child's process id once it is started (a
  // tunnel is known by the process that holds its port).
  std::function<void(int pid)> on_started = {};
  // Streaming only: the child is ended (SIGTERM) when the service dies,
  // even by SIGKILL, instead of carrying on for nobody (a copy). A tunnel
  // leaves it unset: it outlives the service on purpose.
  bool ends_with_service = false;
};

// Sees each line of a streamed command's merged output (without its line
// break); what it returns, if anything, is written to the child's input.
using LineHandler = std::function<std::optional<std::string>(const std::string& line)>;

// The one door between the engine and child processes. The real runner
// spawns; tests use a recording fake to pin exact command lines and inject
// failures. Implementations are safe for concurrent use.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs to the end (or the time limit: code 225) and captures both outputs.
  virtual ProcessResult run(const CommandRequest& request) = 0;

  // Runs with standard output and error merged, line by line; no time
  // limit. Returns the exit status.
  virtual int run_streaming(const CommandRequest& request, const LineHandler& on_line) = 0;
};

class SystemCommandRunner : public CommandRunner {
 public:
  ProcessResult run(const CommandRequest& request) override;
  int run_streaming(const CommandRequest& request, const LineHandler& on_line) override;
};

// The runner of the process: the real one unless a test installs another.
CommandRunner& system_command_runner();

}  // namespace vantrel::platform
