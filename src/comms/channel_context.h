#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "platform/json_file.h"
#include "platform/command_runner.h"
#include "platform/platform.h"

namespace vantrel::comms {

using platform::Json;

// What the remote command channel needs from the rest of the program: the
// workstation, the settings, the deployment and the tools. One per process,
// shared by every system's channel; constant after start-up.
struct ChannelContext {
  platform::Platform platform = platform::current_platform();
  bool macos_catalina_or_newer = false;
  std::filesystem::path home;
  std::filesystem::path jobs_cache_file;
  platform::CommandRunner* runner = &platform::system_command_runner();

  Json user_data = Json::object();    // the settings as loaded at start-up
  Json host_table = Json::object();   // HPC_DNS_CACHE_DICT: host name -> address
  std::string site_banner_word;       // SITE_BANNER_WORD; empty matches nothing
  bool on_sso_host = false;           // host name starts with SSO_HOSTNAME_PREFIX
  bool use_sso = false;

  // The ssh and scp programs for a system of this sign-in type; "" when
  // there is none. `ssh_config_arg` gives "-F <file>" or "".
  std::function<std::string(const std::string& auth_type)> ssh_path;
  std::function<std::string(const std::string& auth_type)> scp_path;
  std::function<std::string()> ssh_config_arg;
  // The user's own ssh configuration file for the systems they added, when
  // ssh would not find it by itself (it reads the account's home, not
  // $HOME); "" otherwise.
  std::string user_ssh_config;

  // Seconds a captured command may run (45 without the setting).
  double time_limit_s() const;
  // Seconds a shared master connection stays after its last use.
  std::string control_persist() const;
};

}  // namespace vantrel::comms
