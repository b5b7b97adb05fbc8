#pragma once
#include <map>
#include <string>
#include <vector>

namespace vantrel::auth {

// What the remote side prints last when the key is in place.
inline constexpr const char* kKeyInstalledMarker = "VANTREL_KEY_INSTALLED";

// The POSIX sh script that puts `public_line` into ~/.ssh/authorized_keys:
// makes ~/.ssh (0700) and the file (0600) when missing, drops every line
// whose last word is `comment` (this workstation's earlier keys, and the
// same key installed before), appends `public_line`, and replaces the file
// in one rename, so a dropped connection never leaves half a file. Prints
// kKeyInstalledMarker at the end. Every value is quoted for the shell.
std::string authorized_keys_script(const std::string& public_line, const std::string& comment);

// The script as one remote command, run by sh whatever the user's login
// shell is.
std::string authorized_keys_remote_command(const std::string& public_line, const std::string& comment);

// OpenSSH's ssh for a password login to `user`@`host`, port 22, running
// `remote_command`: no configuration file, no keys, one password prompt,
// no shared connection, an unknown host key accepted and remembered.
std::vector<std::string> password_login_argv(const std::string& ssh, const std::string& user,
                                             const std::string& host, const std::string& remote_command);

// One key installation over a password login.
struct KeyInstallRequest {
  std::string ssh;          // OpenSSH's ssh program
  std::string user;         // a plain remote user name
  std::string host;         // the login host's address
  std::string password;     // goes to ssh's terminal only
  std::string public_line;  // "ssh-rsa AAAA... <comment>"
  std::string comment;
  std::map<std::string, std::string> env;  // ssh's whole environment
  double wait_s = 30;  // each wait for ssh: the prompt, then the end
};

enum class InstallOutcome { Installed, WrongPassword, Failed };

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::Failed;
  std::string error;  // why, without the password; "" when installed
};

// Signs in with the password through a pseudo-terminal and runs the
// authorized_keys command. Never throws; ssh is killed after any wait
// runs out.
InstallResult install_public_key(const KeyInstallRequest& request);

// The environment ssh gets for a password login: `base` without what
// could send the prompt elsewhere (an askpass program) or load other
// libraries into it.
std::map<std::string, std::string> password_login_environment(std::map<std::string, std::string> base);

}  // namespace vantrel::auth
