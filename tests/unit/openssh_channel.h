#pragma once
// The channel context most channel and launcher tests start from.
#include <filesystem>
#include <string>

#include "comms/channel_context.h"

namespace vantrel::testing {

// A Linux workstation whose HOME is `home`, reaching systems with OpenSSH's
// ssh and scp and naming no ssh configuration of its own. What a test is
// about (its runner, user data, host table, jobs cache) it sets after.
inline void use_openssh(comms::ChannelContext& channel, const std::filesystem::path& home) {
  channel.home = home;
  channel.platform = platform::Platform::Linux;
  channel.ssh_path = [](const std::string&) { return std::string("/usr/bin/ssh"); };
  channel.scp_path = [](const std::string&) { return std::string("/usr/bin/scp"); };
  channel.ssh_config_arg = [] { return std::string(); };
}

}  // namespace vantrel::testing
