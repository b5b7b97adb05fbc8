// The user's own tools and cloud credentials: the ssh and Kerberos kit
// folders searched first, and the gateway systems' user, key and token.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include "auth/kerberos_kit.h"
#include "platform/files.h"
#include "platform/folder_safety.h"
#include "platform/text.h"
#include "platform/user_names.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/request_reader.h"
#include "service/routes.h"
#include "service/user_files.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using Cache = auth::KerberosKit::Cache;

// One kind of kit folder: where it is searched, what it must hold.
struct KitKind {
  const char* request_key;   // "sshDir"
  const char* settings_key;  // "ssh_dir"
  const char* label;         // "ssh"
  std::chrono::milliseconds settle;
};

const KitKind kSshKit{"sshDir", "ssh_dir", "ssh", std::chrono::milliseconds(50)};
const KitKind kKerberosKit{"kerberosDir", "kerberos_dir", "kerberos", std::chrono::milliseconds(100)};

bool is_ssh(const KitKind& kind) { return &kind == &kSshKit; }

std::deque<std::string> search_list(Application& app, const KitKind& kind) {
  return is_ssh(kind) ? app.tool_search.ssh_options() : app.tool_search.kerberos_options();
}

void set_search_list(Application& app, const KitKind& kind, std::deque<std::string> folders) {
  if (is_ssh(kind)) app.tool_search.set_ssh_options(std::move(folders));
  else app.tool_search.set_kerberos_options(std::move(folders));
}

// Searches the list as it is now; true when the kit's programs are found.
bool kit_found(Application& app, const KitKind& kind) {
  if (!is_ssh(kind)) return !app.kerberos_kit->get_klist_path().empty();
  return !app.kerberos_kit->get_ssh_path().empty();
}

void forget_kit_paths(Application& app, const KitKind& kind) {
  if (is_ssh(kind)) app.kerberos_kit->forget({Cache::Krb5Ssh, Cache::Krb5Scp, Cache::OpenSsh, Cache::OpenScp});
  else app.kerberos_kit->forget({Cache::Klist, Cache::Kinit});
}

// The folder is tried alone first, so that a folder without the tools is
// never taken for one whose tools were found further down the list. A
// folder that another account could change is refused before anything is
// searched or saved.
void save_kit_dir(Application& app, const KitKind& kind, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_object(req, "Invalid json structure provided");
  const std::string sent = body.contains(kind.request_key) ? platform::text_of(body[kind.request_key]) : "";
  const std::string refusal = fmt::format("Invalid {} dir provided {}", kind.label, sent);
  std::error_code ec;
  if (sent.empty() || !fs::is_directory(sent, ec)) return bad_request(res, refusal);
  std::string folder = platform::trim(sent);
  if (folder.empty() || folder.back() != '/') folder += '/';
  // Its programs run as the user: nobody else may be able to swap them.
  if (auto problem = platform::program_folder_problem(folder))
    return bad_request(res, fmt::format("{}: {}. Programs there would run as you, so choose a folder that only you "
                                        "or root can change",
                                        refusal, *problem));
  std::deque<std::string> kept = search_list(app, kind);
  if (!kept.empty() && kept.front() == folder) return send_json(res, Json{{"results", ""}});

  set_search_list(app, kind, {folder});
  forget_kit_paths(app, kind);
  std::this_thread::sleep_for(kind.settle);
  if (!kit_found(app, kind)) {
    set_search_list(app, kind, std::move(kept));
    forget_kit_paths(app, kind);
    return bad_request(res, refusal);
  }
  kept.push_front(folder);
  set_search_list(app, kind, std::move(kept));
  Json settings = read_object_file(app.paths.USER_FILE);
  settings[kind.settings_key] = folder;
  if (save_or_answer_failure(res, app.paths.USER_FILE, settings, app.logger)) send_json(res, Json{{"results", ""}});
}

// Drops the user's folder from the front of the list and searches again
// from the packaged tools on.
void restore_kit_defaults(Application& app, const KitKind& kind, const std::string& sent) {
  const std::string base = app.base.path.string();
  if (sent == base) return;
  std::deque<std::string> folders = search_list(app, kind);
  if (!folders.empty()) folders.pop_front();
  if (folders.empty() || folders.front() != base) folders.push_front(base);
  set_search_list(app, kind, std::move(folders));
  // Every remembered ssh and scp goes, not only the Kerberos one: the key
  // and gateway systems would otherwise keep the folder just dropped.
  forget_kit_paths(app, kind);
  app.kerberos_kit->forget({Cache::Kinit});
  kit_found(app, kind);
}

void restore_defaults(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_object(req, "Unknown parameter type to restore to default");
  if (body.contains("ssh")) restore_kit_defaults(app, kSshKit, platform::text_of(body["ssh"]));
  else if (body.contains("kerberos")) restore_kit_defaults(app, kKerberosKit, platform::text_of(body["kerberos"]));
  else return bad_request(res, "Unknown parameter type to restore to default");
  send_json(res, Json{{"results", app.base.path.string()}});
}

std::string without_blanks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  return text;
}

// The token file's name part: the catalogue system whose name without
// blanks is `system` without blanks; "" when none is. Only catalogue names
// ever become part of a path.
std::string token_file_system(const Application& app, const std::string& system) {
  const std::string wanted = without_blanks(system);
  if (wanted.empty()) return "";
  for (const auto& name : app.HPC_OBJECTS.names())
    if (without_blanks(name) == wanted) return wanted;
  return "";
}

void save_cloud_username(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_object(req, "Invalid json structure provided");
  const std::string user = string_or_empty(body, "username");
  const std::string cloud = string_or_empty(body, "cloud");
  if (user.empty() || cloud.empty()) return bad_request(res, "Invalid json structure provided");
  // The name becomes the user of every ssh and scp to the system.
  if (auto error = platform::user_name_error(user, "username")) return bad_request(res, *error);
  if (!app.is_catalogue_system(cloud)) return bad_request(res, "Unknown system " + cloud);
  Json settings = read_object_file(app.paths.USER_FILE);
  if (!settings.contains("cloud_users") || !settings["cloud_users"].is_object())
    settings["cloud_users"] = Json::object();
  settings["cloud_users"][cloud] = user;
  if (!save_or_answer_failure(res, app.paths.USER_FILE, settings, app.logger)) return;
  app.launcher_for(cloud).set_user(user);
  res.status = 200;
}

// The page sends the key's line breaks escaped as backslash and "n".
std::string key_file_text(const std::string& sent) {
  std::string text;
  size_t start = 0;
  for (size_t at; (at = sent.find("\\n", start)) != std::string::npos; start = at + 2)
    text += sent.substr(start, at - start) + "\n";
  return text + sent.substr(start) + "\n";
}

void save_cloud_private_key(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_object(req, "Invalid json structure");
  if (!body.contains("privKey") || !body["privKey"].is_string() || !body.contains("cloud") ||
      !body["cloud"].is_string())
    return bad_request(res, "Invalid json structure");
  const std::string cloud = body["cloud"].get<std::string>();
  if (!app.is_catalogue_system(cloud)) return bad_request(res, "Unknown system " + cloud);
  const fs::path file = app.paths.DATA_DIR / ("." + cloud + "-key");
  if (write_text_or_answer_failure(res, file, key_file_text(body["privKey"].get<std::string>()), app.logger))
    res.status = 200;
}

void save_cloud_jwt(Application& app, const httplib::Request& req, httplib::Response& res) {
  const std::string system = token_file_system(app, req.get_param_value("system"));
  if (system.empty()) return bad_request(res, "Unknown system " + req.get_param_value("system"));
  const std::string token = req.get_param_value("jwt");
  if (token.empty()) return bad_request(res, "No JWT in request.");
  if (write_text_or_answer_failure(res, app.paths.DATA_DIR / ("." + system + "-jwt"), token, app.logger))
    res.status = 200;
}

void get_cloud_jwt(Application& app, const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.get_param_value("c");
  if (!app.is_catalogue_system(name)) return bad_request(res, "Unknown system " + name);
  // Saved under the name without blanks, so it is read under that name too.
  const auto token = platform::read_file(app.paths.DATA_DIR / ("." + without_blanks(name) + "-jwt"));
  if (!token) return send_json(res, Json("JWT does not exist!"), 409);
  send_json(res, Json{{"results", *token}});
}

}  // namespace

void register_user_kit_routes(httplib::Server& server, Application& app) {
  server.Post("/save-ssh-dir", [&app](const httplib::Request& req, httplib::Response& res) {
    save_kit_dir(app, kSshKit, req, res);
  });
  server.Post("/save-kerberos-dir", [&app](const httplib::Request& req, httplib::Response& res) {
    save_kit_dir(app, kKerberosKit, req, res);
  });
  server.Post("/restore-defaults", [&app](const httplib::Request& req, httplib::Response& res) {
    restore_defaults(app, req, res);
  });
  server.Post("/save-cloud-username", [&app](const httplib::Request& req, httplib::Response& res) {
    save_cloud_username(app, req, res);
  });
  server.Post("/save-cloud-private-key", [&app](const httplib::Request& req, httplib::Response& res) {
    save_cloud_private_key(app, req, res);
  });
  server.Get("/save-cloud-jwt/",
             [&app](const httplib::Request& req, httplib::Response& res) { save_cloud_jwt(app, req, res); });
  server.Get("/get-cloud-jwt/",
             [&app](const httplib::Request& req, httplib::Response& res) { get_cloud_jwt(app, req, res); });
}

}  // namespace vantrel::service
