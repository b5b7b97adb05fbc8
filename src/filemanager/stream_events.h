#pragma once
// A transfer's stream file as the browser follows it: server-sent events.
#include <string>
#include <string_view>

namespace vantrel::filemanager {

// Turns the bytes of a stream file, read piece by piece as the copy writes
// them, into server-sent events: every complete line becomes one event
// ("data: <line>\n\n"), and an end marker at the end of what was written
// ends the stream with its outcome. A line ends at "\n", "\r\n" or a lone
// "\r", as the browser's event reader ends a line: a carriage return kept
// inside an event would split it there, and the rest would be read as a
// field of its own. Not safe for concurrent use.
class StreamEvents {
 public:
  enum class Outcome { Running, Complete, Error };

  // The events the next bytes complete; once the stream has ended, "".
  std::string feed(std::string_view bytes);

  Outcome outcome() const { return outcome_; }

 private:
  std::string take_lines();
  std::string finish(std::string_view marker, const char* outcome);

  std::string pending_;  // read, not yet sent
  Outcome outcome_ = Outcome::Running;
};

}  // namespace vantrel::filemanager
