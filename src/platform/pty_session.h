#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace vantrel::platform {

// A program run in a pseudo-terminal, for the dialogues of tools that read
// secrets from their terminal (kinit, pkinit, ssh). Answers go to the
// program's terminal only; nothing secret is on its command line or in its
// environment. One thread uses a session at a time; the destructor kills
// and reaps the program and everything it started in its session.
class PtySession {
 public:
  // Starts `argv` (looked up on PATH). `env` is the child's whole
  // environment; the service's own when absent. Throws std::runtime_error.
  PtySession(const std::vector<std::string>& argv,
             const std::optional<std::map<std::string, std::string>>& env = std::nullopt);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  enum class Outcome { Matched, EndOfOutput, TimedOut };
  struct Wait {
    Outcome outcome;
    int index = -1;      // which text matched
    std::string before;  // output since the last match, up to this one
  };

  // Waits until one of `texts` shows in the output not yet consumed; the
  // earliest in the output wins, and at one place the earlier in the list.
  // Consumes the output up to the end of the match.
  Wait expect(const std::vector<std::string>& texts, double time_limit_s);

  void send_line(const std::string& line);

  // The rest of the output until the program closes its terminal or the
  // time limit runs out (ended() tells which).
  std::string read_to_end(double time_limit_s);
  // The program closed its terminal.
  bool ended() const { return ended_; }

  // The exit status once the program ended (128+signal when killed), or
  // nothing when it still runs after `time_limit_s`: then it and its
  // process group are killed and reaped.
  std::optional<int> wait_exit(double time_limit_s);
  // Sends `signal` to the program's process group.
  void kill_now(int signal = 9);

  // Everything the program printed so far.
  const std::string& output() const { return output_; }

 private:
  // Reads what is available within `time_limit_s`; false at end of output.
  bool read_more(double time_limit_s);
  // Reaps the program once it has ended, waiting until `deadline` at
  // most; true once it has been reaped.
  bool reap_until(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  UniqueFd master_;
  bool ended_ = false;
  std::optional<int> status_;
  std::string output_;
  size_t consumed_ = 0;
};

}  // namespace vantrel::platform
