// The browser's job actions: submit, delete, reconnect, refresh and read
// the jobs cache with the live status, edit a job, clear messages, open a
// terminal, stop or add a plugin, and ask about a queue.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "comms/jobs_cache.h"
#include "launcher/local_ports.h"
#include "launcher/random_values.h"
#include "logs/log_system.h"
#include "logs/logger.h"
#include "platform/hold_point.h"
#include "platform/port_owners.h"
#include "platform/text.h"
#include "platform/user_names.h"
#include "plugins/command_builder.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/request_reader.h"
#include "service/routes.h"

namespace vantrel::service {
namespace {

using platform::text_of;

using launcher::SystemLauncher;

Json plugins_data(Application& app) {
  if (!app.plugin_catalogue) return Json::object();
  return app.plugin_catalogue->snapshot()->PLUGINS_DATA;
}

Json application_commands(Application& app, const Json& data, const std::string& system, const std::string& plugin,
                          const Json& applications) {
  return plugins::build_application_commands(data, system, plugin, applications,
                                             plugins::bashrc_lookup(*app.catalogue), logs::file_logger("utils"));
}

// The job already running the restricted application with the requested
// value, if any.
std::optional<std::string> restricted_holder(SystemLauncher& launcher, const Json& definition,
                                             const std::string& plugin, const Json& body) {
  const Json rule = definition.value("restricted", Json(nullptr));
  if (!rule.is_object() || !rule.contains("param") || !rule.contains("value")) return std::nullopt;
  const Json application = body.value("application", Json(nullptr));
  if (!application.is_object() || !application.contains("params") || !application["params"].is_object())
    return std::nullopt;
  const std::string param = text_of(rule["param"]);
  if (!application["params"].contains(param) || application["params"][param] != rule["value"]) return std::nullopt;
  const Json cached = launcher.jobs_cache_part();
  for (auto& [job_id, record] : cached.items()) {
    if (!record.is_object() || !record.value("apps", Json(nullptr)).is_array()) continue;
    for (const Json& app : record["apps"])
      if (app.is_object() && app.value("restricted", false) == true && app.value("app_group", Json("")) == plugin)
        return job_id;
  }
  return std::nullopt;
}

int node_count(const Json& body) {
  if (!body.contains("nodeCount")) return 1;
  const Json& value = body["nodeCount"];
  int count = 0;
  if (value.is_number_integer()) count = value.get<int>();
  else if (value.is_string() && !value.get<std::string>().empty()) {
    try {
      count = std::stoi(value.get<std::string>());
    } catch (const std::exception&) {
      throw BadRequest("'nodeCount' must be a whole number.");
    }
  }
  if (count < 0) throw BadRequest("'nodeCount' must be a whole number.");
  return count == 0 ? 1 : count;
}

// A request value that holds a secret by its name.
bool is_secret_name(const std::string& name) {
  const std::string lower = platform::to_lower(name);
  for (const char* word : {"password", "passcode", "passwd", "secret", "token", "yubikey"})
    if (lower.find(word) != std::string::npos) return true;
  return lower == "pin";
}

// The submission as the page sent it, without anything secret: what a
// "launch again" form is filled from after the job has gone.
Json without_secrets(const Json& value) {
  if (value.is_object()) {
    // A parameter entry {"name": ..., "value": ...} that names a secret.
    if (value.contains("name") && value["name"].is_string() && value.contains("value") &&
        is_secret_name(value["name"].get<std::string>()))
      return nullptr;
    Json kept = Json::object();
    for (auto& [key, item] : value.items()) {
      if (is_secret_name(key)) continue;
      Json inner = without_secrets(item);
      if (!inner.is_null() || item.is_null()) kept[key] = std::move(inner);
    }
    return kept;
  }
  if (value.is_array()) {
    Json kept = Json::array();
    for (const Json& item : value) {
      Json inner = without_secrets(item);
      if (!inner.is_null() || item.is_null()) kept.push_back(std::move(inner));
    }
    return kept;
  }
  return value;
}

// One submission per system at a time: a custom plugin's own submission
// finds its jobs as the ones the next listing adds.
std::mutex& submission_lock_of(const std::string& system) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& held = locks[system];
  if (!held) held = std::make_unique<std::mutex>();
  return *held;
}

void submit_job(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  const std::string system = required_text(body, "system");
  SystemLauncher& launcher = requested_launcher(app, system);
  // The user becomes the login of every ssh and scp of the job. The page
  // may send none for systems that know their user from the settings.
  if (const std::string sent = optional_text(body, "user"); !sent.empty())
    if (auto error = platform::user_name_error(sent, "user")) return bad_request(res, *error);
  launcher.update_job_status("", "qsub_stderr", "");
  launcher.update_job_status("", "stderr", "");
  const std::string plugin = required_text(body, "plugin");
  const Json data = plugins_data(app);
  if (!data.contains(plugin))
    return bad_request(res, fmt::format("Application group '{}' does not exist within plugins data structure.", plugin));
  const Json& definition = data[plugin];
  if (auto holder = restricted_holder(launcher, definition, plugin, body)) {
    launcher.log().warning(fmt::format(
        "Aborting job submission because job ID '{}' is already running the requested restricted application",
        *holder));
    return bad_request(res, fmt::format("Unable to submit job! You are trying to run an application that has a "
                                        "restriction. Job ID '{}' for {} is already running the requested "
                                        "application.", *holder, system));
  }
  const Json applications = body.value("applications", Json::array());
  const int nodes = node_count(body);
  // Key and gateway systems know their user from the settings; the page
  // may send it empty and leave it to them.
  std::string user = required_text(body, "user");
  if (user.empty()) user = launcher.user();
  if (user.empty()) return bad_request(res, fmt::format("Sign in first: no user is known for {}.", system));
  std::lock_guard one_at_a_time(submission_lock_of(system));
  // Stored with the job's record, so that a "launch again" form can be
  // filled from it after the job has gone.
  const Json submission = without_secrets(body);
  launcher::LaunchStart start;
  try {
    if (definition.value("plugin_type", Json("")) == "custom") {
      Json commands = plugins::build_custom_launch_commands(data, plugin, applications, logs::file_logger("utils"));
      if (commands.empty()) {
        app.logger.error("There are no application commands or launch commands. Submit Job has failed");
      } else {
        launcher.login_node_launch(user, commands, submission);
      }
    } else {
      Json commands = application_commands(app, data, system, plugin, applications);
      if (commands.empty()) {
        app.logger.error("There are no application commands or launch commands. Submit Job has failed");
      } else {
        start = launcher.get_node_and_launch_applications(user, optional_text(body, "account"),
                                                          required_text(body, "hours"), required_text(body, "nodeType"),
                                                          optional_text(body, "queue"), nodes, commands, submission);
      }
    }
  } catch (const BadRequest&) {
    throw;
  } catch (const std::exception& e) {
    app.logger.error(fmt::format("Submit job failed due to following error: '{}'. See below stack trace for more "
                                 "details", e.what()),
                     Json::object(), logs::kWithStack);
  }
  // A failed submission answers as it always did: the reason is in the
  // system's "qsub_stderr", which the page polls.
  if (start.job_id.empty()) return send_json(res, Json{{"results", ""}});
  send_json(res, Json{{"results", ""}, {"job_id", start.job_id}});
}

void delete_job(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  SystemLauncher& launcher = requested_launcher(app, required_text(body, "system"));
  const std::string job_id = required_text(body, "jobID");
  launcher.log_to_remote_server(job_id, "delete");
  // A launch that the stops below end knows its job is going.
  launcher.job_status().set_job_value(job_id, "deleting", true);
  // The job's tunnels end with it: nothing keeps its local ports.
  Json record = launcher.retrieve_job_info_from_cache_file(job_id);
  // Applications were started over ssh, outside the scheduler's own
  // processes: they are stopped by their sessions first, so that nothing
  // of the job keeps running on its nodes after the cancel.
  for (const Json& plugin : record.value("plugins", Json::array())) {
    if (auto error = launcher.stop_plugin_and_apps(job_id, text_of(plugin), app.deployment.text("NODE_PORT_203_SYSTEM")))
      launcher.log().warning(fmt::format("Could not stop {} of job ID {}: {}", text_of(plugin), job_id, *error),
                             Json{{"job_id", job_id}, {"plugin", text_of(plugin)}, {"reason", *error}});
  }
  std::optional<bool> result;
  if (launcher.scheduler() && job_id.find("HN") == std::string::npos) {
    result = launcher.scheduler()->delete_job(launcher.user(), job_id);
  } else {
    launcher.kill_all_processes_for_remote_applications(launcher.user(), launcher.hpc_data(), job_id);
    launcher.remove_job_from_jobs_cache_file(job_id);
    result = true;
  }
  for (const Json& application : record.value("apps", Json::array())) {
    const Json port = application.is_object() ? application.value("local_port", Json("")) : Json("");
    const std::string text = text_of(port);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
      launcher.kill_tunnel(std::stoi(text));
  }
  // A job the scheduler would not cancel stays, and is no longer going.
  launcher.job_status().set_job_value(job_id, "deleting", false);
  send_json(res, Json{{"results", result ? Json(*result) : Json(nullptr)}});
}

int port_number(const std::string& text, const char* key) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5)
    throw BadRequest(fmt::format("'{}' must be a port number.", key));
  return std::stoi(text);
}

// The application of a cached job that a request names: the first entry
// of "apps" with that name that is not stopped.
std::optional<size_t> application_index(const Json& record, const std::string& name) {
  const Json apps = record.value("apps", Json::array());
  for (size_t i = 0; apps.is_array() && i < apps.size(); ++i)
    if (apps[i].is_object() && apps[i].value("name", Json("")) == name && apps[i].value("stopped", false) != true)
      return i;
  return std::nullopt;
}

// The URL path to open for an application: its recorded template with the
// password its last start stored.
std::string url_path(SystemLauncher& launcher, const std::string& job_id, size_t index, const std::string& name,
                     const std::string& path) {
  if (path.find("${RAND_PASSWORD}") == std::string::npos) return path;
  const std::string password = launcher.stored_password(job_id, index, name);
  if (password.empty())
    // It opens on its sign-in page; stopping and adding the plugin again
    // starts it with a new password.
    launcher.log().warning("no password stored for application", Json{{"job_id", job_id}, {"application", name}});
  return platform::replace_all(path, "${RAND_PASSWORD}", password);
}

// Opens the application's tab from here, unless the page that asked opens
// it itself (its Open button sends "open_tab": false).
void open_tab(SystemLauncher& launcher, bool from_here, bool ssl, int local_port, const std::string& job_id,
              size_t index, const std::string& name, const std::string& path_template) {
  if (!from_here) return;
  launcher.open_application(ssl, local_port, url_path(launcher, job_id, index, name, path_template),
                            launcher.stored_password(job_id, index, name));
}

void reconnect(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  SystemLauncher& launcher = requested_launcher(app, required_text(body, "system"));
  if (launcher.hpc_data().value("auth_type", Json("")) == "KAVROKerberos" && app.kerberos_kit &&
      !app.kerberos_kit->has_valid_kerberos_ticket())
    return bad_request(res, "Please first run pkinit/kinit to obtain a valid kerberos ticket");
  const std::string name = required_text(body, "name");
  const std::string job_id = required_text(body, "job_id");
  int local_port = port_number(required_text(body, "local_port"), "local_port");
  app.logger.info(fmt::format("Attempting to reconnect to {} on port {} for job ID {}.", name, local_port, job_id),
                  Json{{"job_id", job_id}, {"application", name}, {"local_port", local_port}});
  Json record = launcher.retrieve_job_info_from_cache_file(job_id);
  const std::optional<size_t> index = application_index(record, name);
  if (!index) return bad_request(res, "Unable to locate application in jobs cache.");
  const Json application = record["apps"][*index];
  // The tunnel may have moved to a new port (another program took the old
  // one) since the page last read the cache.
  if (const std::string cached = text_of(application.value("local_port", Json(""))); !cached.empty())
    local_port = port_number(cached, "local_port");
  const bool ssl = application.value("ssl", false) == true;
  const std::string path_template = text_of(application.value("path", Json("")));
  const bool from_here = body.value("open_tab", Json(true)) != false;
  if (!from_here) launcher.claim_page_open(job_id, *index);
  // A tunnel that is healing by itself is let finish first: two tunnels
  // built at once on one port would fight over it.
  launcher.heal_book().wait_until_idle({job_id, *index}, std::chrono::seconds(30));
  // When no process holds the local port (the tunnel's ssh is gone, say
  // after a reboot), no probe there can be answered: the rebuild starts at
  // once rather than after ten unanswered probes. Closed connections that
  // still wait on the port do not count.
  const bool port_held = launcher.tunnel_runs(job_id, *index, local_port);
  if (port_held && launcher.wait_for_remote_service(local_port, job_id, *index, ssl, 10)) {
    open_tab(launcher, from_here, ssl, local_port, job_id, *index, name, path_template);
    launcher.book().reconnected(job_id, *index);
    launcher.job_status().set_job_value(job_id, "apps_launched", "success");
    launcher.update_job_status(job_id, "stderr", "");
    return send_json(res, Json{{"results", ""}});
  }
  launcher.book().tunnel_rebuilding(job_id, *index);
  // However the rebuild ends, it is over; only a crash leaves it marked
  // as under way, for the next start to take up.
  struct RebuildEnds {
    SystemLauncher& launcher;
    const std::string& job_id;
    size_t index;
    ~RebuildEnds() { launcher.book().launch_ended(job_id, index); }
  } rebuild_ends{launcher, job_id, *index};
  for (const char* key : {"apps_launched", "stderr", "stdout", "warn_msg", "app_status", "access_banner"})
    launcher.job_status().set_job_value(job_id, key, "");
  const std::string plugin = text_of(application.value("app_group", Json("")));
  if (!launcher.job_status().reset_tunnel_out(job_id, plugin))
    app.logger.warning(fmt::format("Could not reset tunnel_out messages for plugin {} on job ID {}", name, job_id),
                       Json{{"job_id", job_id}, {"plugin", plugin}});
  if (launcher.local_port_holder(job_id, *index, local_port) == SystemLauncher::PortHolder::Tunnel) {
    app.logger.warning("Tunnel is running but remote server is down.", Json{{"job_id", job_id}, {"local_port", local_port}});
    // The port stays the application's: the new tunnel follows at once.
    launcher.kill_tunnel(local_port, launcher::PortAfter::Kept);
  } else {
    app.logger.warning("Tunnel is down.. attempting to re-establish.", Json{{"job_id", job_id}, {"local_port", local_port}});
  }
  const Json nodes = record.value("exec_vnode", Json::array());
  const std::string first = nodes.is_array() && !nodes.empty() ? text_of(nodes[0]) : "";
  const std::string node = first == "Login" ? text_of(application.value("login_node", Json(""))) : first;
  platform::hold_point("reconnecting");
  // A restarted application gets a new password (stored as it starts);
  // one that still runs keeps the stored one.
  std::string password;
  if (path_template.find("${RAND_PASSWORD}") != std::string::npos) password = launcher::random_password(8);
  // Another program may hold the old port now: the tunnel then takes a new one.
  const launcher::TunnelStart tunnel =
      launcher.tunnel_and_launch(node, local_port, text_of(application.value("remote_port", Json(""))), job_id,
                                 text_of(application.value("final_cmd", Json(""))), *index, password, true);
  if (tunnel.error) {
    app.logger.error(fmt::format("Tunnel failed to launch: {}", *tunnel.error), Json{{"job_id", job_id}, {"node", node}});
    return bad_request(res, fmt::format("Tunnel failed to launch: {}", *tunnel.error));
  }
  local_port = tunnel.local_port;
  app.logger.info("Waiting for " + name + " to Start", Json{{"job_id", job_id}, {"local_port", local_port}});
  launcher.wait_for_remote_service(local_port, job_id, *index, ssl);
  if (launcher.book().server_running(job_id, *index)) {
    open_tab(launcher, from_here, ssl, local_port, job_id, *index, name, path_template);
    app.logger.info("Successfully reconnected to " + name + ".", Json{{"job_id", job_id}, {"local_port", local_port}});
    launcher.job_status().set_job_value(job_id, "apps_launched", "success");
    launcher.log_to_remote_server(job_id, "success");
    launcher.delete_app_launch_file(job_id);
  }
  send_json(res, Json{{"results", ""}});
}

// GET /open-application/<one-time code>: where the page's Open button
// sends the tab it opened on the click. Answers with a redirect to the
// application's address with its stored password, so the password reaches
// only this user's browser and never a command line. A tab's navigation
// cannot carry the token's header, so the page first asks for the address
// with a POST that does (below); the address works once, within a minute.
// The page calls /reconnect before, which makes sure the tunnel and the
// application are up; this route changes nothing.
void send_tab_to_application(Application& app, const Json& wanted, httplib::Response& res) {
  SystemLauncher& launcher = requested_launcher(app, wanted.value("system", ""));
  const std::string job_id = wanted.value("job_id", "");
  const std::string name = wanted.value("name", "");
  const Json record = launcher.retrieve_job_info_from_cache_file(job_id);
  const std::optional<size_t> index = application_index(record, name);
  if (!index) {
    res.status = 404;
    return res.set_content("Unable to locate application in jobs cache.", "text/plain");
  }
  const Json application = record["apps"][*index];
  const std::string port = text_of(application.value("local_port", Json("")));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    res.status = 409;
    return res.set_content(fmt::format("{} of job {} has no tunnel yet: use Reconnect.", name, job_id), "text/plain");
  }
  // The password goes only to a port that this application's own tunnel
  // holds: after a drop another program may listen there.
  if (launcher.local_port_holder(job_id, *index, std::stoi(port)) != SystemLauncher::PortHolder::Tunnel) {
    res.status = 409;
    return res.set_content(fmt::format("The tunnel of {} of job {} is down: use Reconnect.", name, job_id),
                           "text/plain");
  }
  launcher.claim_page_open(job_id, *index);
  const std::string path =
      url_path(launcher, job_id, *index, name, text_of(application.value("path", Json(""))));
  app.logger.info("application tab redirected", Json{{"job_id", job_id}, {"application", name}, {"local_port", port}});
  res.set_redirect(launcher::application_url(application.value("ssl", false) == true, std::stoi(port), path), 302);
}

void follow_application_link(Application& app, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  const std::optional<std::string> wanted = app.application_links.take(std::string(req.matches[1]));
  if (!wanted) {
    res.status = 403;
    return res.set_content("This address was used already or is more than a minute old: use Open on the Jobs page "
                           "again.", "text/plain");
  }
  send_tab_to_application(app, Json::parse(*wanted), res);
}

// POST /open-application {"system", "job_id", "name"}: the one-time
// address, as {"results": "/open-application/<code>"}.
void new_application_link(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_object(req, "The request must be a JSON object.");
  const Json wanted{{"system", required_text(body, "system")},
                    {"job_id", required_text(body, "job_id")},
                    {"name", required_text(body, "name")}};
  requested_launcher(app, wanted["system"].get<std::string>());
  res.set_header("Cache-Control", "no-store");
  send_json(res, Json{{"results", "/open-application/" + app.application_links.issue(wanted.dump())}});
}

bool is_active(const Json& record) {
  const Json active = record.value("active", Json(true));
  return active == true || active == "true" || active == 1;
}

void update_cache(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  const Json all_systems = app.catalogue->get_all_systems();
  if (body.is_object() && body.contains("system")) {
    const std::string system = required_text(body, "system");
    SystemLauncher& launcher = requested_launcher(app, system);
    if (!all_systems.contains(system) || !is_active(all_systems[system])) {
      res.status = 500;
      return res.set_content(
          fmt::format("System {} has been disabled by user. See 'Settings' tab to change.", system), "text/plain");
    }
    launcher.update_jobs_cache(Json::object());
    return send_json(res, Json{{"results", ""}});
  }
  const Json cache = comms::retrieve_jobs_cache_file(app.paths.JOBS_CACHE_FILE);
  for (auto& [system, record] : all_systems.items()) {
    if (!is_active(record) || !cache.contains(system) || !cache[system].is_object() || cache[system].empty()) continue;
    SystemLauncher& launcher = app.launcher_for(system);
    std::string ids;
    bool all_login = true;
    for (auto& [job_id, unused] : cache[system].items()) {
      ids += (ids.empty() ? "" : ", ") + job_id;
      all_login &= job_id.find("HN") != std::string::npos;
    }
    if (all_login)
      launcher.log().info("Skipping job cache update because all job IDs are login node jobs: " + ids,
                          Json{{"system", system}});
    else launcher.update_jobs_cache(Json::object());
  }
  send_json(res, Json{{"results", ""}});
}

std::string clock_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

void get_cache(Application& app, httplib::Response& res) {
  const Json all_systems = app.catalogue->get_all_systems();
  const Json cache = comms::retrieve_jobs_cache_file(app.paths.JOBS_CACHE_FILE);
  const std::string now = clock_now();
  Json status = Json::object();
  Json answer_cache = Json::object();
  for (auto& [system, record] : all_systems.items()) {
    if (!is_active(record)) continue;
    SystemLauncher& launcher = app.launcher_for(system);
    launcher.job_status().set_job_value("", "last_poll", now);
    Json jobs = Json::object();
    const Json cached = cache.contains(system) && cache[system].is_object() ? cache[system] : Json::object();
    for (auto& [job_id, job] : cached.items()) {
      if (!launcher.job_status().has_job(job_id)) {
        launcher.log().warning(
            fmt::format("Job ID '{}' was not in both jobs_cache and job_status dict. Dropping from both.", job_id),
            Json{{"system", system}, {"job_id", job_id}});
        continue;
      }
      std::vector<std::string> plugins;
      for (const Json& plugin : job.value("plugins", Json::array())) plugins.push_back(text_of(plugin));
      for (const std::string& dropped : launcher.job_status().prune_tunnel_out(job_id, plugins))
        launcher.log().warning(
            fmt::format("Removing {}:{}:{} (system:job_id:plugin) from tunnel out.", system, job_id, dropped),
            Json{{"system", system}, {"job_id", job_id}, {"plugin", dropped}});
      jobs[job_id] = job;
    }
    // One consistent copy of the live status, taken after the pruning.
    Json live = launcher.job_status().snapshot();
    Json shown = Json::object();
    shown["system"] = live["system"];
    for (auto& [job_id, unused] : jobs.items())
      if (live.contains(job_id)) shown[job_id] = live[job_id];
    status[system] = shown;
    answer_cache[system] = jobs;
  }
  send_json(res, Json{{"results", {{"status", status}, {"cache", answer_cache}}}});
}

void edit_cache(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  SystemLauncher& launcher = requested_launcher(app, required_text(body, "system"));
  const std::string job_id = required_text(body, "jobID");
  const std::string key = required_text(body, "key");
  if (!body.contains("value")) throw BadRequest("Missing 'value' in the request.");
  if (!launcher.patch_job(job_id, Json{{key, body["value"]}}))
    return bad_request(res, fmt::format("Job ID '{}' is not in the jobs cache.", job_id));
  send_json(res, Json{{"results", ""}});
}

void clear_stderr(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  const std::string system = required_text(body, "system");
  SystemLauncher& launcher = requested_launcher(app, system);
  const std::string error = required_text(body, "error");
  const std::string job_id = optional_text(body, "job_id");
  if (!job_id.empty()) {
    if (error == "remote_env") {
      const Json alert = body.value("alert_index", Json(nullptr));
      bool flipped = false;
      if (alert.is_number_integer() && alert.get<long>() >= 0) {
        const size_t index = alert.get<size_t>();
        flipped = launcher.book().env_warning_toggled(job_id, index);
      }
      if (!flipped)
        launcher.log().warning(
            fmt::format("Could not clear warning for {}:{}:{}:{}", system, job_id, error, alert.dump()),
            Json{{"system", system}, {"job_id", job_id}, {"error", error}, {"alert_index", alert}});
    } else if (launcher.job_status().value(job_id, error).is_null()) {
      launcher.log().warning(fmt::format("Could not clear error message for key {}:{}:{}", system, job_id, error),
                             Json{{"system", system}, {"job_id", job_id}, {"error", error}});
    } else {
      launcher.job_status().set_job_value(job_id, error, "");
    }
  } else if (error == "qsub_stderr" || error == "stderr" || error == "warning" || error == "stdout") {
    launcher.job_status().set_job_value("", error, "");
  } else {
    launcher.log().warning(fmt::format("Could not clear error message for key '{}'", error),
                           Json{{"system", system}, {"error", error}});
  }
  res.status = 200;
}

void add_plugin_to_existing_job(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  const Json form = body.value("formData", Json(nullptr));
  if (!form.is_object()) throw BadRequest("Missing 'formData' in the request.");
  const std::string job_id = required_text(form, "jobID");
  const std::string plugin = required_text(form, "plugin");
  const std::string system = required_text(form, "system");
  SystemLauncher& launcher = requested_launcher(app, system);
  const Json data = plugins_data(app);
  if (!data.contains(plugin))
    return bad_request(res, fmt::format("Application group '{}' does not exist within plugins data structure.", plugin));
  if (std::string conflict = launcher.resolve_add_plugin_policy(job_id, data[plugin], plugin); !conflict.empty())
    return bad_request(res, conflict);
  Json commands = application_commands(app, data, system, plugin, form.value("applications", Json::array()));
  if (commands.empty()) return bad_request(res, "Unable to build application commands. See utils.log for details");
  Json records = Json::array();
  for (const Json& command : commands) {
    Json record = SystemLauncher::app_status_structure();
    for (auto& [key, value] : command.items()) record[key] = value;
    records.push_back(record);
  }
  launcher.start_launch_thread(job_id, records, plugin);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  res.status = 200;
}

// The active systems (sorted by name), their groups and the node types:
// what the launch form offers.
void get_systems_info(Application& app, httplib::Response& res) {
  const Json all_systems = app.catalogue->get_all_systems();
  std::vector<std::string> names;
  for (auto& [name, record] : all_systems.items())
    if (is_active(record)) names.push_back(name);
  std::sort(names.begin(), names.end());
  // A record names its queue list as "${{<list>}}", a list of the file's
  // "queues" object; the page gets the list itself.
  Json queue_lists = Json::object();
  try {
    queue_lists = platform::read_json_file(app.paths.SYSTEMS_FILE).value("queues", Json::object());
  } catch (const std::exception& e) {
    app.logger.warning("queue lists unreadable", Json{{"file", app.paths.SYSTEMS_FILE.string()}, {"reason", e.what()}});
  }
  Json systems = Json::object();
  for (const std::string& name : names) {
    Json record = all_systems[name];
    const std::string ref = record.value("queues", Json("")).is_string() ? record.value("queues", "") : "";
    if (ref.size() > 5 && ref.rfind("${{", 0) == 0 && ref.compare(ref.size() - 2, 2, "}}") == 0) {
      const std::string list = ref.substr(3, ref.size() - 5);
      record["queues"] = queue_lists.is_object() && queue_lists.contains(list) ? queue_lists[list] : Json::array();
    }
    systems[name] = record;
  }
  Json node_types = Json::array();
  for (const std::string& type : app.catalogue->get_node_types()) node_types.push_back(type);
  send_json(res, Json{{"results", {{"systems", systems}, {"groups", app.catalogue->get_system_groups()},
                                   {"nodeTypes", node_types}}}});
}

}  // namespace

void register_job_routes(httplib::Server& server, Application& app) {
  server.Post("/submit-job", [&app](const httplib::Request& req, httplib::Response& res) { submit_job(app, req, res); });
  server.Post("/delete-job", [&app](const httplib::Request& req, httplib::Response& res) { delete_job(app, req, res); });
  server.Post("/reconnect", [&app](const httplib::Request& req, httplib::Response& res) { reconnect(app, req, res); });
  server.Post("/open-application",
              [&app](const httplib::Request& req, httplib::Response& res) { new_application_link(app, req, res); });
  server.Get(R"(/open-application/([0-9a-f]{32}))",
             [&app](const httplib::Request& req, httplib::Response& res) { follow_application_link(app, req, res); });
  server.Post("/update-cache",
              [&app](const httplib::Request& req, httplib::Response& res) { update_cache(app, req, res); });
  server.Get("/get-cache", [&app](const httplib::Request&, httplib::Response& res) { get_cache(app, res); });
  server.Get("/get-systems-info",
             [&app](const httplib::Request&, httplib::Response& res) { get_systems_info(app, res); });
  server.Post("/edit-cache", [&app](const httplib::Request& req, httplib::Response& res) { edit_cache(app, req, res); });
  server.Post("/clear-stderr",
              [&app](const httplib::Request& req, httplib::Response& res) { clear_stderr(app, req, res); });
  server.Post("/add-plugin-to-existing-job", [&app](const httplib::Request& req, httplib::Response& res) {
    add_plugin_to_existing_job(app, req, res);
  });
}

}  // namespace vantrel::service
