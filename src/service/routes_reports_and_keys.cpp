// What the systems' cards show: the cached usage and queue reports, and
// whether the key of a gateway system is in place.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/json_file.h"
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
    app.logger.error(fmt::format("Could not retrieve show_queues data: {} does not exist", file.string()),
                     Json{{"file", file.string()}});
    return Json::object();
  }
  try {
    return platform::read_json_file(file);
  } catch (const platform::JsonFileError& e) {
    app.logger.error("queue report unreadable", Json{{"file", file.string()}, {"reason", e.what()}});
    return Json::object();
  }
}

// The gateway system's user from user.json as it is on disk now, "" when
// it names none.
std::string cloud_user_of(Application& app, const std::string& system) {
  Json settings;
  try {
    settings = platform::read_json_file(app.paths.USER_FILE);
  } catch (const platform::JsonFileError& e) {
    app.logger.warning("cloud user unreadable", Json{{"system", system}, {"reason", e.what()}});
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
      app.is_catalogue_system(system) && std::filesystem::exists(app.paths.DATA_DIR / ("." + system + "-key"));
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
}

}  // namespace vantrel::service
