#pragma once
// The hosts a user already reaches with ssh: the "Host" names of their
// OpenSSH client configuration, offered when they add a system.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::onboard {

// One configuration file read as OpenSSH reads its keywords: the names of
// its "Host" lines that stand for one host (no "*", "?" or "!" pattern)
// and are plain host names (is_plain_host_name),
// in file order, and the patterns of its "Include" lines.
struct SshConfigText {
  std::vector<std::string> hosts;
  std::vector<std::string> includes;
};
SshConfigText read_ssh_config_text(std::string_view text);

// The single-host names of `config` (normally ~/.ssh/config) and of the
// files it includes, in order, each once. A relative include is under
// `ssh_dir`, as OpenSSH takes it. Bounded: at most 64 files, each at most
// 1 MiB, includes at most 8 deep; a file that cannot be read is skipped.
std::vector<std::string> ssh_config_hosts(const std::filesystem::path& config,
                                          const std::filesystem::path& ssh_dir);

// The configuration file to name to ssh for the systems the user added:
// `home`/.ssh/config when it exists and `home` is not `account_home`, the
// home of the passwd entry, where ssh reads its own; "" otherwise.
std::string ssh_config_to_name(const std::filesystem::path& home, const std::filesystem::path& account_home);

}  // namespace vantrel::onboard
