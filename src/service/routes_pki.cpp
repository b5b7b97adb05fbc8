// The PKI sign-in of systems reached with an ssh key: which key each
// system uses, making and installing one with the system's password once,
// taking an existing key the user picks, and checking the one in use.
#include <fmt/format.h>

#include <mutex>

#include "auth/private_key_file.h"
#include "auth/ssh_key_pair.h"
#include "comms/remote_communicator.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/os_facts.h"
#include "platform/process.h"
#include "service/application.h"
#include "service/capped_upload.h"
#include "service/http_helpers.h"
#include "service/pki_credentials.h"
#include "host/user_settings.h"
#include "platform/user_names.h"
#include "service/request_reader.h"
#include "service/routes.h"

namespace vantrel::service {

namespace {

namespace fs = std::filesystem;

// One PKI change at a time: two installs for one system would overwrite
// each other's key files, and both rewrite user.json. Also guards the
// in-memory settings these routes reload.
std::mutex& pki_mutex() {
  static std::mutex mutex;
  return mutex;
}

Json endpoint(const char* name) { return Json{{"endpoint", name}}; }

Json with_file(Json fields, const fs::path& file) {
  fields["file"] = file.string();
  return fields;
}

void empty_answer(httplib::Response& res, int status) {
  res.status = status;
  res.set_content("", "application/json");
}

std::string not_found_text(const std::string& system) {
  return fmt::format("System '{}' not found in app.HPC_OBJECTS", system);
}

const std::string& workstation_comment() {
  static const std::string comment = [] {
    const auto facts = platform::read_os_facts();
    return auth::pub_key_comment(facts.local_username, facts.hostname);
  }();
  return comment;
}

PkiContext pki_context(Application& app) {
  PkiContext context;
  context.home = app.paths.HOME;
  context.comment = workstation_comment();
  auth::KerberosKit* kit = app.kerberos_kit.get();
  context.openssh = [kit] { return kit ? kit->get_openssh_path() : std::string(); };
  context.env = auth::password_login_environment(platform::current_environment());
  return context;
}

void get_creds(Application& app, httplib::Response& res) {
  std::lock_guard lock(pki_mutex());
  const Json creds = app.user_data.value("pki_creds", Json::object());
  send_json(res, Json{{"results", creds.is_object() ? creds : Json::object()}});
}

// The key a POST /auth/pki/creds names or makes, or nothing when the
// route has answered already.
std::optional<std::string> key_for_request(Application& app, launcher::SystemLauncher& launcher, const Json& body,
                                           const std::string& user, httplib::Response& res) {
  if (body.contains("password")) {
    const std::string password = string_if_present(body, "password");
    KeySetup setup = setup_keys_and_update_system(launcher, user, password, pki_context(app));
    if (setup.install.outcome == auth::InstallOutcome::Installed) return setup.key_path;
    if (setup.install.outcome == auth::InstallOutcome::WrongPassword) {
      app.logger.error("Credentials provided are invalid", endpoint("auth/pki/creds"));
      empty_answer(res, 401);
      return std::nullopt;
    }
    const std::string message = "Error in ssh-keygen or updating remote system: " + setup.install.error;
    app.logger.error(message, endpoint("auth/pki/creds"));
    send_json(res, Json(message), 500);
    return std::nullopt;
  }
  if (body.contains("privateKeyFile")) {
    const std::string key = string_if_present(body, "privateKeyFile");
    if (!key.empty()) return key;
  }
  app.logger.error("Only password and privateKeyFile auth types supported", endpoint("auth/pki/creds"));
  empty_answer(res, 400);
  return std::nullopt;
}

void save_and_verify_creds(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  if (!body.is_object()) throw BadRequest("The request must be a JSON object.");
  const std::string system = string_if_present(body, "system");
  const std::string user = string_if_present(body, "username");
  launcher::SystemLauncher* launcher = app.find_launcher(system);
  if (!launcher) return send_json(res, Json(not_found_text(system)), 500);
  // The name reaches ssh's command line and the remote authorized_keys.
  if (auto error = platform::user_name_error(user, "username")) throw BadRequest(*error);
  std::lock_guard lock(pki_mutex());
  auto key = key_for_request(app, *launcher, body, user, res);
  if (!key) return;
  if (!key_opens_login(*launcher, user, *key)) {
    app.logger.error("Credentials provided are invalid", endpoint("auth/pki/creds"));
    return empty_answer(res, 401);
  }
  // Saved before the live launcher changes, so a settings file that cannot
  // be written leaves both as they were.
  try {
    save_pki_creds(app.paths.USER_FILE, system, user, *key);
    app.user_data = host::load_user_data_from_file(app.paths.USER_FILE);
  } catch (const platform::JsonFileError& e) {
    app.logger.error("pki credentials not saved",
                     Json{{"endpoint", "auth/pki/creds"}, {"system", system}, {"reason", e.what()}});
    return send_json(res, Json(std::string("Could not save the PKI credentials: ") + e.what()), 500);
  }
  launcher->set_user(user);
  launcher->set_ssh_i_opt(identity_option(*key));
  app.logger.info("pki credentials saved", Json{{"endpoint", "auth/pki/creds"}, {"system", system}});
  empty_answer(res, 200);
}

void validate_creds(Application& app, const httplib::Request& req, httplib::Response& res) {
  const std::string user = req.get_param_value("username");
  const std::string system = req.get_param_value("system");
  const std::string key = req.get_param_value("key");
  if (auto error = platform::user_name_error(user, "username")) throw BadRequest(*error);
  launcher::SystemLauncher* launcher = app.find_launcher(system);
  if (!launcher) return send_json(res, Json(not_found_text(system)), 500);
  std::lock_guard lock(pki_mutex());
  const Json creds = app.user_data.value("pki_creds", Json::object());
  const Json stored = creds.is_object() ? creds.value(system, Json::object()) : Json::object();
  const Json fields = endpoint("auth/pki/creds/validate");
  if (launcher->user() != user || !stored.is_object() || stored.value("username", Json()) != user) {
    const char* text = "Username does not match either launcher object's user or username in user.json file.";
    app.logger.error(text, fields);
    return send_json(res, Json(text), 409);
  }
  if (key.empty() || launcher->ssh_i_opt().find(key) == std::string::npos || stored.value("private_key", Json()) != key) {
    const char* text = "Private key does not match either launcher object's ssh_i_opt or private_key in user.json file.";
    app.logger.error(text, fields);
    return send_json(res, Json(text), 409);
  }
  if (!key_opens_login(*launcher, user, key)) {
    app.logger.error("Credentials provided are invalid", fields);
    return send_json(res, Json("Credentials provided are invalid"), 401);
  }
  launcher->set_user(user);
  launcher->set_ssh_i_opt(identity_option(key));
  empty_answer(res, 200);
}

// The uploaded file's own name: its last path component.
std::string uploaded_name(const std::string& filename) {
  const size_t slash = filename.find_last_of("/\\");
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

void upload_private_key_file(Application& app, const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
  const Json fields = endpoint("upload-private-key-file");
  // The size is checked as the body arrives: a larger file is never held
  // in memory, and a declared length far beyond it is not read at all.
  const CappedUpload file = read_capped_upload(req, reader, "key_file", auth::kMaxPrivateKeyBytes);
  switch (file.outcome) {
    case CappedUpload::Outcome::TooLarge:
      return send_json(res, Json("The key file is larger than 1 MiB: it cannot be a private key."), 413);
    case CappedUpload::Outcome::Missing:
    case CappedUpload::Outcome::Malformed:
      throw BadRequest("The upload needs a file field 'key_file'.");
    case CappedUpload::Outcome::Read:
      break;
  }
  const std::string name = uploaded_name(file.filename);
  const std::string stored_name = name.substr(std::min(name.find_first_not_of('.'), name.size()));
  if (!platform::is_plain_file_name(stored_name))
    throw BadRequest("The key file needs a plain file name.");
  if (!auth::is_private_key_text(file.content)) throw BadRequest("The file '" + name + "' is not a private key.");
  const fs::path in_ssh = app.paths.HOME / ".ssh" / name;
  // The user's own copy is used in place, but only when it is the key they
  // picked: another key of the same name would sign in as someone else.
  if (fs::is_regular_file(in_ssh) && platform::read_file(in_ssh) == file.content) {
    app.logger.info(fmt::format("File already exists at '{}'", in_ssh.string()), with_file(fields, in_ssh));
    return send_json(res, Json{{"results", in_ssh.string()}});
  }
  app.logger.warning(fmt::format("Private key upload not found in {} folder.", (app.paths.HOME / ".ssh").string()),
                     with_file(fields, app.paths.HOME / ".ssh"));
  const fs::path target = app.paths.DATA_DIR / ("." + stored_name);
  if (auto failure = platform::write_file_atomically(target, file.content, 0600)) {
    app.logger.error("Unable to upload private key file: " + *failure, with_file(fields, target));
    return empty_answer(res, 500);
  }
  app.logger.warning(fmt::format("Uploaded private key to '{}'", target.string()), with_file(fields, target));
  send_json(res, Json{{"results", target.string()}});
}

}  // namespace

void register_pki_routes(httplib::Server& server, Application& app) {
  // Paths only: the keys stay in their files.
  server.Get("/auth/pki/creds", [&app](const httplib::Request&, httplib::Response& res) { get_creds(app, res); });
  server.Post("/auth/pki/creds", [&app](const httplib::Request& req, httplib::Response& res) {
    save_and_verify_creds(app, req, res);
  });
  server.Get("/auth/pki/creds/validate", [&app](const httplib::Request& req, httplib::Response& res) {
    validate_creds(app, req, res);
  });
  server.Post("/auth/pki/upload-private-key-file",
              [&app](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                upload_private_key_file(app, req, res, reader);
              });
}

}  // namespace vantrel::service
