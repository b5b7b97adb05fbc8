// Where to run: the smart filter's choices and recommendations, the input
// file check per system, the best source for a copy and the HIE queue test.
#include <fmt/format.h>

#include <algorithm>

#include "filemanager/remote_path_check.h"
#include "logs/log_system.h"
#include "platform/text.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/request_reader.h"
#include "service/routes.h"

namespace vantrel::service {

namespace {

std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> list;
  if (!value.is_array()) return list;
  for (const Json& item : value)
    if (item.is_string()) list.push_back(item.get<std::string>());
  return list;
}

// The browser's "accounts" member holds its list under "value".
std::vector<std::string> accounts_of(const Json& criteria) {
  auto it = criteria.find("accounts");
  if (it == criteria.end() || !it->is_object()) return {};
  return text_list(it->value("value", Json::array()));
}

// "A,B" -> {A, B}; empty parts (an empty query value) name no system.
std::vector<std::string> limit_list(const std::string& text) {
  std::vector<std::string> limits;
  for (const std::string& part : platform::split(text, ','))
    if (!part.empty()) limits.push_back(part);
  return limits;
}

// A launcher by key, else by display name; nothing (logged) when neither.
launcher::SystemLauncher* find_launcher(Application& app, const std::string& name) {
  launcher::SystemLauncher* found = app.find_launcher_by_key_or_name(name);
  if (!found) logs::file_logger("smartq").error("system not found", Json{{"system", name}});
  return found;
}

// One remote `stat` per system covers every path, so a request is held to
// what a launch form names: a few input files on a few systems.
constexpr size_t kMaxCheckedPaths = 100;

void append_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

void smartq_remote_reqs_files(Application& app, const httplib::Request& req, httplib::Response& res) {
  Json body = request_json(req);
  std::vector<std::string> paths;
  for (const Json& file : body.at("files")) {
    append_unique(paths, filemanager::join_remote_path(file.at("envVar").get<std::string>(),
                                                       file.at("path").get<std::string>()));
    if (paths.size() > kMaxCheckedPaths)
      throw BadRequest(fmt::format("At most {} different input files can be checked at once.", kMaxCheckedPaths));
  }
  std::vector<std::string> names;
  for (const Json& name : body.at("currentResults")) append_unique(names, name.get<std::string>());
  std::vector<std::pair<std::string, launcher::SystemLauncher*>> targets;
  for (const std::string& name : names)
    if (auto* launcher = find_launcher(app, name)) targets.emplace_back(name, launcher);
  send_json(res, Json{{"results", filemanager::check_remote_path_reqs(targets, paths)}});
}

}  // namespace

void register_smartq_routes(httplib::Server& server, Application& app) {
  server.Get("/smartq/options", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", app.smart_filter->filter_options()}});
  });
  server.Post("/smartq/filter", [&app](const httplib::Request& req, httplib::Response& res) {
    Json criteria = request_json(req);
    auto options = app.smart_filter->system_options(criteria);
    if (options.error) {
      // Answered as it always was: a failed request without a body.
      app.logger.error("smart filter criteria refused", Json{{"reason", *options.error}});
      res.status = 500;
      return;
    }
    send_json(res, Json{{"results", app.smartqueue_obj->best_queues_sorted(options.systems, accounts_of(criteria))}});
  });
  server.Post("/smartq/remote-reqs/files", [&app](const httplib::Request& req, httplib::Response& res) {
    smartq_remote_reqs_files(app, req, res);
  });
  server.Get("/smartq/smart-source-system", [&app](const httplib::Request& req, httplib::Response& res) {
    // A missing value fails the request (500), as any missing key does.
    const auto values = query_values(req, {"dest", "limits"});
    if (!values) return answer_missing_query(res, app.logger, req);
    const smartq::BestSystem best = app.xfer_time->get_best_system((*values)[0], limit_list((*values)[1]));
    if (best.error) {
      // Answered as it always was: a failed request without a body.
      app.logger.error("transfer timing file unusable", Json{{"reason", *best.error}});
      res.status = 500;
      return;
    }
    send_json(res, Json{{"results", best.system ? Json(*best.system) : Json(nullptr)}});
  });
  server.Post("/is-queue-available", [&app](const httplib::Request& req, httplib::Response& res) {
    Json body = request_json(req);
    const std::string system = body.at("system").get<std::string>();
    app.launcher_for(system);  // an unknown system fails the request
    send_json(res, Json{{"available", app.smartqueue_obj->is_queue_available(system, body.at("queue").get<std::string>())}});
  });
}

}  // namespace vantrel::service
