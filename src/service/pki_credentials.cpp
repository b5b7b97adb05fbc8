/*
 * Creates a key pair for a system, installs its public half over a password login, tests whether
 * the key alone signs in, and records the key in the user's settings. These are separate steps
 * that share no state here; the key path carries from one to the next. The setup itself neither
 * tests nor saves the key, so its caller has to do both.
 */
#include "service/pki_credentials.h"

#include <fmt/format.h>

#include "auth/ssh_key_pair.h"
#include "launcher/system_launcher.h"
#include "platform/files.h"
#include "platform/shell_words.h"
#include "platform/text.h"

namespace vantrel::service {

namespace {

// Only the first entry counts: a missing, empty or non-array `dns`, or a first entry that is no
// string, gives nothing, even if later entries are usable.
std::optional<std::string> first_login_host(const Json& hpc_data) {
  const Json dns = hpc_data.value("dns", Json::array());
  if (!dns.is_array() || dns.empty() || !dns[0].is_string()) return std::nullopt;
  return dns[0].get<std::string>();
}

KeySetup failure(std::string why, std::string key_path = "") {
  return {{auth::InstallOutcome::Failed, std::move(why)}, std::move(key_path)};
}

}  // namespace

KeySetup setup_keys_and_update_system(launcher::SystemLauncher& launcher, const std::string& user,
                                      const std::string& password, const PkiContext& context) {
  // Host and ssh are checked before the key is made, so these two failures leave no new key files
  // and an empty key_path.
  auto dns = first_login_host(launcher.hpc_data());
  if (!dns) return failure("the system names no login host");
  const std::string ssh = context.openssh ? context.openssh() : "";
  if (ssh.empty()) return failure("OpenSSH's ssh was not found");
  auth::KeygenResult made = auth::ssh_keygen(context.home, auth::key_file_name(launcher.system_name()), context.comment);
  if (!made.files) return failure(made.error);
  const std::string key_path = made.files->private_key.string();
  auto public_line = platform::read_file(made.files->public_key);
  if (!public_line) return failure("cannot read " + made.files->public_key.string(), key_path);
  auth::KeyInstallRequest request{ssh,         user,  launcher.resolve(*dns), password, *public_line,
                                  context.comment, context.env, context.wait_s};
  return {auth::install_public_key(request), key_path};
}

std::string identity_option(const std::string& key_path) { return "-i " + platform::shell_quote(key_path); }

bool key_opens_login(launcher::SystemLauncher& launcher, const std::string& user, const std::string& key_path) {
  comms::RemoteCommunicator trial(launcher.system_name(), launcher.hpc_data(), launcher.log(),
                                  *launcher.launcher_context().channel);
  trial.set_ssh_i_opt(identity_option(key_path));
  trial.prove_identity_alone();
  auto result = trial.exec_ssh_cmd(user, launcher.active_login_host(), "'uname'", "", trial.hpc_data());
  // Both must hold: a zero exit with extra text around "Linux" still counts as a failure.
  return result.rc == 0 && result.out == "Linux";
}

Json save_pki_creds(const std::filesystem::path& user_file, const std::string& system, const std::string& user,
                    const std::string& key_path) {
  Json settings = platform::read_json_file(user_file);
  if (!settings.is_object()) throw platform::JsonFileError(user_file.string() + ": not a JSON object");
  // Only a missing or non-object pki_creds is started afresh; entries of other systems stay, and
  // this system's entry is replaced whole.
  if (!settings.contains("pki_creds") || !settings["pki_creds"].is_object()) settings["pki_creds"] = Json::object();
  settings["pki_creds"][system] = Json{{"username", user}, {"private_key", key_path}};
  platform::write_json_file(user_file, settings);
  return settings;
}

}  // namespace vantrel::service
