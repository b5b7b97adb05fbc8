#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "auth/key_install.h"
#include "platform/json_file.h"

namespace vantrel::launcher { class SystemLauncher; }

namespace vantrel::service {

using platform::Json;

// What a PKI sign-in needs besides the launcher.
struct PkiContext {
  std::filesystem::path home;      // where .ssh is
  std::string comment;             // pub_key_comment, computed once at start
  std::function<std::string()> openssh;  // OpenSSH's ssh; "" when there is none
  std::map<std::string, std::string> env;  // the environment ssh gets
  double wait_s = 30;
};

// A new key pair for the launcher's system and its public key installed
// in the remote authorized_keys of `user` over a password login to the
// system's first login host (port 22). `key_path` is set once the key
// files exist, even when the installation then fails.
struct KeySetup {
  auth::InstallResult install;
  std::string key_path;
};
KeySetup setup_keys_and_update_system(launcher::SystemLauncher& launcher, const std::string& user,
                                      const std::string& password, const PkiContext& context);

// "-i <key path quoted for the shell>".
std::string identity_option(const std::string& key_path);

// Whether `user` signs in to the launcher's active login host with the
// key alone and `uname` prints exactly "Linux". Runs on a proving copy of
// the channel: the live launcher is untouched, and no shared connection,
// agent or default key can make a bad key look good.
bool key_opens_login(launcher::SystemLauncher& launcher, const std::string& user, const std::string& key_path);

// Sets pki_creds[system] in the settings file as it is on disk now and
// writes it back whole. Returns the settings written. Throws
// platform::JsonFileError.
Json save_pki_creds(const std::filesystem::path& user_file, const std::string& system, const std::string& user,
                    const std::string& key_path);

}  // namespace vantrel::service
