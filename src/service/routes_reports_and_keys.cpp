// What the systems' cards show: the cached usage and queue reports, and
// whether the key of a PKI or gateway system is in place.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "host/json_file.h"
#include "logs/logger.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/routes.h"

namespace vantrel::service {

namespace {

// The queue report, or an empty object when there is none yet or it cannot
// be read (the page then shows no queue summary).
Json show_queues_cache(Application& app) {
  std::lock_guard lock(host::file_locks().SHOW_QUEUES_LOCK);
  const auto& file = app.paths.SHOW_QUEUES_FILE;
  if (!std::filesystem::exists(file)) {
    app.logger.error(fmt::format("Could not retrieve show_queues data: {} does not exist", file.string()));
    return Json::object();
  }
  try {
    return host::read_json_file(file);
  } catch (const host::JsonFileError& e) {
    app.logger.error(fmt::format("Could not read {} file: {}", file.string(), e.what()));
    return Json::object();
  }
}

bool is_catalogue_system(const Application& app, const std::string& name) {
  return std::find(app.systems.begin(), app.systems.end(), name) != app.systems.end();
}

// The gateway system's user from user.json as it is on disk now, "" when
// it names none.
std::string cloud_user_of(Application& app, const std::string& system) {
  Json settings;
  try {
    settings = host::read_json_file(app.paths.USER_FILE);
  } catch (const host::JsonFileError& e) {
    app.logger.warning(fmt::format("Could not read the cloud user of {}: {}", system, e.what()));
    return "";
  }
  const Json users = settings.value("cloud_users", Json::object());
  if (!users.is_object()) return "";
  auto it = users.find(system);
  return it != users.end() && it->is_string() ? it->get<std::string>() : "";
}

void cloud_key_and_user(Application& app, const httplib::Request& req, httplib::Response& res) {
  const std::string system = req.get_param_value("c");
  // Only a catalogue name ever becomes part of a path.
  const bool key_exists =
      is_catalogue_system(app, system) && std::filesystem::exists(app.paths.DATA_DIR / ("." + system + "-key"));
  send_json(res, Json{{"results", Json{{"username", cloud_user_of(app, system)}, {"privKeyFileExist", key_exists}}}});
}

}  // namespace

void register_report_and_key_routes(httplib::Server& server, Application& app) {
  server.Get("/retrieve-show-usage-data", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", host::SystemsCatalogue::get_show_usage_cache(app.paths.SHOW_USAGE_FILE)}});
  });
  server.Get("/retrieve-show-queues-data", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", show_queues_cache(app)}});
  });
  server.Get("/get-cloud-key-and-user/", [&app](const httplib::Request& req, httplib::Response& res) {
    cloud_key_and_user(app, req, res);
  });
  // The in-memory settings' PKI entries: which user and key file each PKI
  // system signs in with (paths only; the keys stay in their files).
  server.Get("/auth/pki/creds", [&app](const httplib::Request&, httplib::Response& res) {
    const Json creds = app.user_data.value("pki_creds", Json::object());
    send_json(res, Json{{"results", creds.is_object() ? creds : Json::object()}});
  });
}

}  // namespace vantrel::service
