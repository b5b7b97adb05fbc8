#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/shell_words.h"

namespace vantrel::testing {

// Records every command and answers from a script of results, in order;
// when the script runs out, the last answer repeats (or success).
class RecordingCommandRunner : public platform::CommandRunner {
 public:
  void answer(platform::ProcessResult result) { answers_.push_back(std::move(result)); }
  void answer(int rc, std::string out = "", std::string err = "") { answer({std::move(out), std::move(err), rc, false}); }
  // Lines a streamed command prints, and its exit status.
  void stream_lines(std::vector<std::string> lines, int rc) {
    stream_lines_ = std::move(lines);
    stream_rc_ = rc;
  }
  // Exit statuses of the next streamed commands, in order; then stream_rc_.
  void stream_codes(std::vector<int> codes) { stream_codes_.assign(codes.begin(), codes.end()); }

  platform::ProcessResult run(const platform::CommandRequest& request) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    if (!answers_.empty()) {
      last_ = answers_.front();
      answers_.pop_front();
    }
    return last_;
  }

  int run_streaming(const platform::CommandRequest& request, const platform::LineHandler& on_line) override {
    {
      std::lock_guard lock(mutex_);
      requests.push_back(request);
    }
    for (const auto& line : stream_lines_)
      if (auto reply = on_line(line)) replies.push_back(*reply);
    std::lock_guard lock(mutex_);
    if (stream_codes_.empty()) return stream_rc_;
    const int rc = stream_codes_.front();
    stream_codes_.pop_front();
    return rc;
  }

  // The argument vector of call `i`, as one line (words joined by blanks).
  std::string line(size_t i) const {
    std::string text;
    for (const auto& word : requests.at(i).argv) text += (text.empty() ? "" : " ") + word;
    return text;
  }

  // What call `i` gave the fixed `/bin/sh -s` on the login host to run:
  // its input without the braces around it; "" for any other command.
  std::string posix_script(size_t i) const {
    const auto& request = requests.at(i);
    const std::string head = "{\n", tail = "\n} </dev/null\nexit\n";
    if (request.argv.size() < 2 || request.argv[request.argv.size() - 2] != "/bin/sh" || request.argv.back() != "-s" ||
        !request.stdin_text.starts_with(head) || !request.stdin_text.ends_with(tail))
      return "";
    return request.stdin_text.substr(head.size(), request.stdin_text.size() - head.size() - tail.size());
  }
  // The destination of ssh call `i` ("user@host"), before its command.
  std::string destination(size_t i) const {
    const auto& argv = requests.at(i).argv;
    const size_t words = posix_script(i).empty() ? 1 : 2;
    return argv.size() > words ? argv[argv.size() - words - 1] : "";
  }

  std::vector<platform::CommandRequest> requests;
  std::vector<std::string> replies;

 private:
  std::mutex mutex_;
  std::deque<platform::ProcessResult> answers_;
  platform::ProcessResult last_;
  std::vector<std::string> stream_lines_;
  int stream_rc_ = 0;
  std::deque<int> stream_codes_;
};

}  // namespace vantrel::testing
