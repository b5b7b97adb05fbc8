#pragma once
// What goes on ssh's command line for a remote command, and what goes on
// its input. The user's login shell reads ssh's command line: on sites
// that give csh or tcsh it reads quoting, redirections and line breaks
// differently from a POSIX shell. A command marked for the POSIX shell is
// handed to a fixed `/bin/sh -s` on its input instead.
#include <optional>
#include <string>

namespace vantrel::comms {

struct RemoteText {
  std::string command;  // after the destination on ssh's command line
  std::string input;    // ssh's standard input ("" for none)
  std::optional<std::string> error;  // the text cannot be split into words
};

// `args`: the command text as the callers write it for a POSIX login shell
// (split here into words, as the channel splits it for ssh, and joined by
// blanks, as ssh joins them). Unchanged unless `posix_shell`.
RemoteText remote_text(const std::string& args, bool posix_shell);

}  // namespace vantrel::comms
