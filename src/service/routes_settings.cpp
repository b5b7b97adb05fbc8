// What the user keeps on the workstation: the settings file, the saved job
// forms and which systems of the catalogue are switched on. Every change
// reads the whole file, changes it and writes it back whole and atomically.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/user_settings.h"
#include "logs/logger.h"
#include "platform/text.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/request_reader.h"
#include "service/routes.h"
#include "service/user_files.h"

namespace vantrel::service {
namespace {

// The settings the page may change: the name it sends, the key it keeps.
const std::pair<const char*, const char*> kSettingKeys[] = {
    {"systemStatusCheck", "system_status_check"}, {"threshold", "threshold"},
    {"numLogsToDisplay", "numLogsToDisplay"},     {"webBrowser", "web_browser"},
    {"loggingLevel", "logging_level"},            {"timeoutFrequency", "timeout_frequency"},
    {"controlPersist", "control_persist"},        {"jobExpire", "job_expire"},
};

bool holds_number(const std::string& text) {
  const std::string trimmed = platform::trim(text);
  if (trimmed.empty()) return false;
  char* end = nullptr;
  std::strtod(trimmed.c_str(), &end);
  return end && *end == '\0';
}

// Seconds and counts arrive as numbers or as text holding one; their
// readers cannot use any other text.
bool is_numeric_setting(const std::string& key) {
  return key == "threshold" || key == "timeout_frequency" || key == "control_persist" ||
         key == "numLogsToDisplay";
}

// Why a value cannot be stored under `key`, or "" when it can. A wrong
// type would otherwise be stored and only noticed at the next start.
std::string setting_value_error(const std::string& request_key, const std::string& key, const Json& value) {
  const bool numeric = is_numeric_setting(key);
  bool usable = host::has_usable_setting_type(key, value);
  if (numeric) usable = value.is_number() || (value.is_string() && holds_number(value.get<std::string>()));
  if (usable) return "";
  const char* wanted = numeric ? "a number" : key == "system_status_check" ? "true or false" : "a text";
  return fmt::format("Invalid value for '{}': it must be {}.", request_key, wanted);
}

void save_user_settings(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_object(req, "Invalid json structure provided");
  for (const auto& [request_key, key] : kSettingKeys) {
    if (!body.contains(request_key)) continue;
    if (auto error = setting_value_error(request_key, key, body[request_key]); !error.empty())
      return bad_request(res, error);
  }
  Json settings = read_object_file(app.paths.USER_FILE);
  for (const auto& [request_key, key] : kSettingKeys)
    if (body.contains(request_key)) settings[key] = body[request_key];
  if (save_or_answer_failure(res, app.paths.USER_FILE, settings, app.logger))
    send_json(res, Json{{"results", settings}});
}

// Files of the first format kept each form's application as a bare name.
void retrieve_user_data(Application& app, httplib::Response& res) {
  Json settings = read_object_file(app.paths.USER_FILE);
  if (!settings.contains("version")) {
    if (settings.contains("forms") && settings["forms"].is_object())
      for (auto& [name, form] : settings["forms"].items())
        if (form.is_object() && form.contains("application") && form["application"].is_string())
          form["application"] = Json{{"name", form["application"]}, {"params", Json::object()}};
    settings["version"] = "1.0";
    if (!save_or_answer_failure(res, app.paths.USER_FILE, settings, app.logger)) return;
  }
  send_json(res, Json{{"results", settings}});
}

void delete_user_data(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_object(req, "Invalid json structure provided");
  Json settings = read_object_file(app.paths.USER_FILE);
  if (body.contains("kerberos_dir")) {
    settings["kerberos_dir"] = "";
  } else if (body.contains("ssh_dir")) {
    settings["ssh_dir"] = "";
  } else {
    std::string keys;
    for (auto& [key, value] : body.items()) keys += (keys.empty() ? "" : ", ") + key;
    app.logger.warning(fmt::format("Unhandled request in '/delete-user-data': {}", keys), Json{{"keys", keys}});
  }
  if (save_or_answer_failure(res, app.paths.USER_FILE, settings, app.logger))
    send_json(res, Json{{"results", settings}});
}

// The version of the plugin a form was filled for; null when the catalogue
// has no such plugin. A catalogue never loaded yet is loaded first.
Json plugin_version(Application& app, const std::string& plugin) {
  auto data = app.plugin_catalogue->snapshot();
  if (data->PLUGINS_DATA.empty()) {
    try {
      if (auto error = app.plugin_catalogue->reload_plugins())
        app.logger.warning("Could not load the plugins: " + *error, Json{{"reason", *error}});
      else
        data = app.plugin_catalogue->snapshot();
    } catch (const std::exception& e) {
      app.logger.warning("plugins not loaded", Json{{"plugin", plugin}, {"reason", e.what()}});
    }
  }
  const Json& plugins = data->PLUGINS_DATA;
  if (!plugins.contains(plugin) || !plugins[plugin].is_object()) return nullptr;
  return plugins[plugin].value("version", Json(nullptr));
}

void save_user_form(Application& app, const std::string& name, const httplib::Request& req,
                    httplib::Response& res) {
  Json forms = read_object_file(app.paths.FORMS_FILE, true);
  if (req.method == "DELETE") {
    forms.erase(name);
  } else {
    Json form = request_object(req, "Invalid json structure provided");
    for (const char* key : {"user", "saveForm", "saveAccount"}) form.erase(key);
    const Json version = plugin_version(app, form.contains("plugin") ? platform::text_of(form["plugin"]) : "");
    if (name.empty() || version.is_null() || platform::text_of(version).empty())
      return bad_request(res, "Could not save form. Form must have a name and plugin version!");
    form["pluginVersion"] = version;
    forms[name] = std::move(form);
  }
  if (save_or_answer_failure(res, app.paths.FORMS_FILE, forms, app.logger)) send_json(res, Json{{"results", forms}});
}

Json sorted_by_name(const Json& systems) {
  std::vector<std::string> names;
  for (auto& [name, record] : systems.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  Json sorted = Json::object();
  for (const auto& name : names) sorted[name] = systems[name];
  return sorted;
}

void retrieve_system_settings(Application& app, httplib::Response& res) {
  Json catalogue = read_object_file(app.paths.SYSTEMS_FILE);
  if (catalogue.contains("systems") && catalogue["systems"].is_object())
    catalogue["systems"] = sorted_by_name(catalogue["systems"]);
  send_json(res, Json{{"results", catalogue}});
}

// Every entry a {"system": <a system of the file>, "active": true|false};
// "" when all are, else why not. Checked before the file is touched.
std::string system_switches_error(const Json& body, const Json& systems) {
  if (!body.is_array()) return "Expected a list of {\"system\", \"active\"} entries";
  for (const Json& entry : body) {
    if (!entry.is_object() || !entry.contains("system") || !entry["system"].is_string() ||
        !entry.contains("active") || !entry["active"].is_boolean())
      return "Each entry must be {\"system\": <name>, \"active\": true or false}";
    const std::string name = entry["system"].get<std::string>();
    if (!systems.is_object() || !systems.contains(name)) return "Unknown system " + name;
  }
  return "";
}

// Only the checked systems have a status; a system switched on is unknown
// until its next check.
void update_system_status(Application& app) {
  app.catalogue->clear_systems_cache();
  const Json all_systems = app.catalogue->get_all_systems();
  for (const auto& [name, record] : all_systems.items()) {
    const Json active = record.value("active", Json(true));
    if (active == true) app.state.SYSTEM_STATUS.add_if_missing(name);
    else app.state.SYSTEM_STATUS.erase(name);
  }
}

void save_system_settings(Application& app, const httplib::Request& req, httplib::Response& res) {
  const platform::ParsedJson body = platform::parse_json(req.body);
  // A system added or removed meanwhile must not be undone by this write.
  std::lock_guard lock(app.catalogue_change_mutex);
  Json catalogue = read_object_file(app.paths.SYSTEMS_FILE);
  const Json systems = catalogue.value("systems", Json::object());
  const std::string error = body.ok() ? system_switches_error(body.value, systems) : "Invalid json structure provided";
  if (!error.empty()) return bad_request(res, error);
  for (const Json& entry : body.value)
    catalogue["systems"][entry["system"].get<std::string>()]["active"] = entry["active"];
  if (!save_or_answer_failure(res, app.paths.SYSTEMS_FILE, catalogue, app.logger)) return;
  update_system_status(app);
  send_json(res, Json{{"results", catalogue}});
}

}  // namespace

void register_settings_routes(httplib::Server& server, Application& app) {
  server.Get("/retrieve-user-settings", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", read_object_file(app.paths.USER_FILE)}});
  });
  server.Post("/save-user-settings", [&app](const httplib::Request& req, httplib::Response& res) {
    save_user_settings(app, req, res);
  });
  server.Get("/retrieve-user-data",
             [&app](const httplib::Request&, httplib::Response& res) { retrieve_user_data(app, res); });
  server.Post("/delete-user-data", [&app](const httplib::Request& req, httplib::Response& res) {
    delete_user_data(app, req, res);
  });
  server.Get("/retrieve-user-forms", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", read_object_file(app.paths.FORMS_FILE, true)}});
  });
  auto user_form = [&app](const httplib::Request& req, httplib::Response& res) {
    save_user_form(app, req.matches[1], req, res);
  };
  server.Post(R"(/user-form/(.*))", user_form);
  server.Delete(R"(/user-form/(.*))", user_form);
  server.Get("/retrieve-system-settings",
             [&app](const httplib::Request&, httplib::Response& res) { retrieve_system_settings(app, res); });
  server.Post("/save-system-settings", [&app](const httplib::Request& req, httplib::Response& res) {
    save_system_settings(app, req, res);
  });
}

}  // namespace vantrel::service
