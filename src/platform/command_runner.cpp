/*
 * Hands each command request to the process functions, passing on just the fields that its way of
 * running uses, and supplies one shared runner.
 */
#include "platform/command_runner.h"

namespace vantrel::platform {

ProcessResult SystemCommandRunner::run(const CommandRequest& request) {
  ProcessOptions options;
  options.env = request.env;
  options.time_limit_s = request.time_limit_s;
  options.stdin_text = request.stdin_text;
  return run_process(request.argv, options);
}

int SystemCommandRunner::run_streaming(const CommandRequest& request, const LineHandler& on_line) {
  return stream_process(request.argv, request.env, on_line, request.stdin_text, request.on_started,
                        request.ends_with_service);
}

CommandRunner& system_command_runner() {
  // Built on the first call, which C++ makes thread-safe; the runner has no state of its own.
  static SystemCommandRunner runner;
  return runner;
}

}  // namespace vantrel::platform
