// The plugin catalogue and its icons, as the browser reads them.
#include <algorithm>

#include "logs/logger.h"
#include "platform/text.h"
#include "plugins/plugin_catalogue.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/routes.h"

namespace vantrel::service {
namespace {

// Groups in name order without regard to case; each definition keeps its
// file's key order.
Json sorted_by_group(const Json& plugins_data) {
  std::vector<std::string> groups;
  for (auto& [group, definition] : plugins_data.items()) groups.push_back(group);
  std::stable_sort(groups.begin(), groups.end(), [](const std::string& a, const std::string& b) {
    return platform::to_lower(a) < platform::to_lower(b);
  });
  Json sorted = Json::object();
  for (const auto& group : groups) sorted[group] = plugins_data[group];
  return sorted;
}

void retrieve_plugin_data(Application& app, const httplib::Request& req, httplib::Response& res) {
  // A definition without applications: the answer is 500 and the catalogue
  // in force stays.
  if (!req.get_param_value("reload").empty()) {
    if (auto error = app.plugin_catalogue->reload_plugins()) {
      app.logger.error("plugin catalogue not reloaded", Json{{"reason", *error}});
      res.status = 500;
      return;
    }
  }
  send_json(res, Json{{"results", sorted_by_group(app.plugin_catalogue->snapshot()->PLUGINS_DATA)}});
}

}  // namespace

void register_plugin_routes(httplib::Server& server, Application& app) {
  server.Get("/plugins/data", [&app](const httplib::Request& req, httplib::Response& res) {
    retrieve_plugin_data(app, req, res);
  });
  server.Get("/plugins/icons", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", app.plugin_catalogue->snapshot()->PLUGIN_ICONS}});
  });
  server.Get("/plugins/application-icons", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", app.plugin_catalogue->snapshot()->APP_ICONS}});
  });
}

}  // namespace vantrel::service
