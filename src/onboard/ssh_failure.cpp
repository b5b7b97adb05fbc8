/*
 * Turns the exit status and output of a failed ssh run into a kind of failure and a message for
 * the user. It looks for phrases that ssh and the system's resolver print, and the first group
 * that matches wins, so the order of the tests is part of the result. Output that matches none is
 * passed on as its last meaningful line. Only when no such line is left does the exit status
 * decide the text.
 */
#include "onboard/ssh_failure.h"

#include <fmt/format.h>

#include <sstream>
#include <vector>

namespace vantrel::onboard {

namespace {

bool says(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

// ssh's last meaningful line: what it said last is why it gave up.
std::string last_line(const std::string& text) {
  std::istringstream in(text);
  std::string line, last;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Lines made only of "@" and blanks are the frame of ssh's warning banners; they do not
    // replace the last line found.
    if (!line.empty() && line.find_first_not_of("@ ") != std::string::npos) last = line;
  }
  // Limits the quoted text to 300 bytes, plus the mark that shows the cut.
  return last.size() > 300 ? last.substr(0, 300) + "…" : last;
}

// ssh said nothing: 255 is ssh's own failure (the connection or the
// sign-in), any other status is the login shell's on the host. The user
// learns the likely cause and the command that shows the real one.
ExplainedFailure silent_failure(int rc, const std::string& user, const std::string& host) {
  // The remote command true ends at once, so what this run shows is the connection, the sign-in
  // and the start of the login shell.
  const std::string look = fmt::format("Run 'ssh -v {}@{} true' in a terminal to see where it stops", user, host);
  if (rc == 255)
    return {SshFailure::Silent,
            fmt::format("Could not sign in to {} as {}, and ssh said nothing about why (exit status 255). Most "
                        "likely the host refused the key, or closed the connection before the sign-in, while "
                        "your ssh configuration keeps ssh quiet (LogLevel QUIET). {}, then check the user name, "
                        "the key file and the host's entry in your ssh configuration, and add the system again.",
                        host, user, look)};
  return {SshFailure::Silent,
          fmt::format("Signed in to {} as {}, but the login shell there ended at once with exit status {} and "
                      "no message: a start-up file of that account (.bashrc, .profile) may stop it. {}, and ask "
                      "your site if it does not give you a shell.",
                      host, user, rc, look)};
}

}  // namespace

ExplainedFailure explain_ssh_failure(int rc, const std::string& error_output, const std::string& user,
                                     const std::string& host) {
  // rc is not tested for success here: the caller must already have decided that the sign-in
  // failed.
  const std::string& e = error_output;
  // Comes first so that a changed host key is reported even when later lines also mention a
  // refused sign-in or a closed connection.
  if (says(e, "REMOTE HOST IDENTIFICATION HAS CHANGED") || says(e, "Host key verification failed"))
    return {SshFailure::HostKeyChanged,
            fmt::format("The host key of {} is not the one remembered for it (in your known_hosts): it may have "
                        "been reinstalled, or someone may be in the middle. Vantrel never accepts a changed key by "
                        "itself. If your site confirms the change, remove the old key with 'ssh-keygen -R {}' and "
                        "add the system again.",
                        host, host)};
  // Several wordings stand for the same failure, because the resolver's message differs between
  // systems.
  if (says(e, "Could not resolve hostname") || says(e, "Name or service not known") ||
      says(e, "nodename nor servname") || says(e, "Temporary failure in name resolution"))
    return {SshFailure::UnknownHost,
            fmt::format("Unknown host '{}': it is neither a Host of your ssh configuration nor a name this "
                        "workstation can resolve.",
                        host)};
  // Stands before the network group: output with both "Permission denied" and "Connection closed
  // by" is reported as a refused key.
  if (says(e, "Permission denied") || says(e, "Too many authentication failures"))
    return {SshFailure::KeyRefused,
            fmt::format("{} refused the sign-in of {}: no key it accepts was offered ({}). Check the user name and "
                        "the key file, or add your key to your ssh agent.",
                        host, user, last_line(e))};
  // "timed out" is kept short to match both "Connection timed out" and "Operation timed out".
  if (says(e, "Connection refused") || says(e, "No route to host") || says(e, "Network is unreachable") ||
      says(e, "timed out") || says(e, "Connection closed by") || says(e, "Connection reset"))
    return {SshFailure::Unreachable, fmt::format("{} cannot be reached: {}", host, last_line(e))};
  const std::string said = last_line(e);
  // Also reached when ssh printed only blank or frame lines, since last_line skips those.
  if (said.empty()) return silent_failure(rc, user, host);
  return {SshFailure::Other, fmt::format("Could not sign in to {}: {}", host, said)};
}

}  // namespace vantrel::onboard
