#pragma once
// Why ssh could not sign in to a host, read from what it printed, as the
// message a user adding a system needs. Pure.
#include <string>

namespace vantrel::onboard {

// Silent: ssh failed and printed nothing, so the reason is a guess from
// its exit status.
enum class SshFailure { UnknownHost, Unreachable, KeyRefused, HostKeyChanged, Silent, Other };

struct ExplainedFailure {
  SshFailure kind;
  std::string message;
};

ExplainedFailure explain_ssh_failure(int rc, const std::string& error_output, const std::string& user,
                                     const std::string& host);

}  // namespace vantrel::onboard
