#pragma once
// Why ssh could not sign in to a host, read from what it printed, as the
// message a user adding a system needs. Pure.
#include <string>

namespace vantrel::onboard {

enum class SshFailure { UnknownHost, Unreachable, KeyRefused, HostKeyChanged, Other };

struct ExplainedFailure {
  SshFailure kind;
  std::string message;
};

ExplainedFailure explain_ssh_failure(int rc, const std::string& error_output, const std::string& user,
                                     const std::string& host);

}  // namespace vantrel::onboard
