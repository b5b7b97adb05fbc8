/*
 * Changes the set of user-added systems while the service runs, and brings that set back at
 * start-up. Adding and editing share one path: the request is parsed, the catalogue lock taken,
 * the name checked, the host probed, and the outcome stored by keep(). The added-systems file is
 * the source from which entries are merged into the catalogue file, so it is written first and the
 * catalogue's cache is cleared after the merge. Removal takes the entry out of both files, then
 * ends the system's tunnels and forgets its jobs. Failures come back as a status with a message.
 */
#include "service/added_systems_service.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "comms/jobs_cache.h"
#include "launcher/system_launcher.h"
#include "host/utilities.h"
#include "logs/log_system.h"
#include "onboard/added_systems.h"
#include "onboard/system_probe.h"
#include "service/application.h"

namespace vantrel::service {

namespace fs = std::filesystem;

namespace {

SystemChange failed(int status, std::string error) { return {status, std::move(error), Json::object()}; }

// Tunnels outlive the program on purpose, so a run started after a crash
// does not know those its predecessor started: they are found by the
// ports the cache gives the jobs' applications. Only an ssh that forwards
// such a port is ended.
void end_tunnels_of_cached_jobs(launcher::SystemLauncher& launcher, const std::vector<std::string>& jobs) {
  for (const std::string& job_id : jobs) {
    const Json record = launcher.retrieve_job_info_from_cache_file(job_id);
    // A record that is not an object counts as having no applications, so the job is passed over.
    const Json apps = record.is_object() ? record.value("apps", Json::array()) : Json::array();
    for (const Json& application : apps) {
      if (!application.is_object()) continue;
      const std::string port = platform::text_of(application.value("local_port", Json("")));
      // One to five digits can neither make std::stoi throw nor overflow an int: "8080" is taken,
      // while "", "80a" and "123456" are skipped.
      if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos)
        launcher.kill_tunnel(std::stoi(port));
    }
  }
}

onboard::AddedSystems added_systems(const Application& app) { return onboard::AddedSystems(app.paths.ADDED_SYSTEMS_FILE); }

// Writes the added system's entry into the catalogue file and forgets the
// catalogue's cache; the added-systems file is already written.
std::optional<std::string> write_into_catalogue(Application& app) {
  // Any exception becomes the returned text, so callers can undo their own steps; nothing returned
  // means success. The names in `shadowed` are not reported here, restore_added_systems logs them.
  try {
    Json catalogue = platform::read_json_file(app.paths.SYSTEMS_FILE);
    std::vector<std::string> shadowed;
    onboard::merge_added_systems(catalogue, added_systems(app).read(), &shadowed);
    platform::write_json_file(app.paths.SYSTEMS_FILE, catalogue);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Reached only once the file is written; later lookups then read the merged catalogue instead of
  // the cached one.
  app.catalogue->clear_systems_cache();
  return std::nullopt;
}

// Prepares the jobs cache for the systems the catalogue has now, so it has to run after the
// catalogue's cache was cleared. Returns the reason on failure, which callers log before carrying
// on.
std::optional<std::string> cache_systems_now(Application& app) {
  try {
    std::vector<std::string> names;
    const Json systems = app.catalogue->get_all_systems();
    for (auto& [name, record] : systems.items()) names.push_back(name);
    comms::jobs_cache_file_setup(app.paths.JOBS_CACHE_FILE, names, app.logger);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

std::vector<std::string> cached_job_ids(const Application& app, const std::string& system) {
  std::vector<std::string> ids;
  try {
    const Json jobs = comms::retrieve_jobs_cache_file(app.paths.JOBS_CACHE_FILE, system);
    // The keys are taken as job IDs unless the system's own name is among them; such a result,
    // like one that is no object or a read that throws, gives an empty list.
    if (jobs.is_object() && !jobs.contains(system))
      for (auto& [id, record] : jobs.items()) ids.push_back(id);
  } catch (const std::exception&) {
  }
  return ids;
}

// Builds the answer shown to the user from what the probe detected and from the entry it made. The
// duration is rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
Json found(const onboard::ProbeOutcome& probe, const std::string& name) {
  Json queues = Json::array(), nodes = Json::array(), accounts = Json::array();
  for (const auto& q : probe.detected.queues) queues.push_back(q.name);
  for (const auto& n : probe.detected.node_types) nodes.push_back(n.name);
  for (const auto& a : probe.detected.accounts) accounts.push_back(a);
  return Json{{"system", name},
              {"scheduler", probe.detected.scheduler},
              {"queues", queues},
              {"node_types", nodes},
              {"accounts", accounts},
              {"missing_programs", probe.entry.record["added"]["missing_programs"]},
              {"projects_home", probe.entry.record["projects_home"]},
              {"seconds", std::round(probe.seconds * 10) / 10}};
}

// Both callers hold the catalogue lock during the probe, so other changes of the systems wait
// until it ends. A status other than 200 in the outcome means nothing may be kept.
onboard::ProbeOutcome probe(Application& app, const onboard::AddRequest& request) {
  logs::Logger& log = logs::log_system().add_file_logger("utils");
  const onboard::ProbeSettings settings{app.channel, log, local_site_tools(app.base.path),
                                        host::version(app.base.path, app.logger)};
  return onboard::probe_system(request, settings);
}

// Keeps a probed system: the added-systems file, the catalogue, the jobs
// cache and a launcher, in that order; the first step that fails undoes
// what came before it.
SystemChange keep(Application& app, const onboard::ProbeOutcome& probe, const std::string& name,
                  const std::optional<Json>& previous_entry) {
  // With a previous entry (an edit) its record and queue set are put back; without one (an
  // addition) the name is removed. An exception here is swallowed because the caller is already
  // returning the failure that led to it.
  const auto restore_added_file = [&] {
    try {
      if (previous_entry)
        added_systems(app).put(name, (*previous_entry)["record"], previous_entry->value("queue_set", Json::array()));
      else
        added_systems(app).remove(name);
    } catch (const std::exception&) {
    }
  };
  try {
    added_systems(app).put(name, probe.entry.record, probe.entry.queue_set);
  } catch (const std::exception& e) {
    return failed(500, fmt::format("Could not save {}: {}", name, e.what()));
  }
  // Must follow the put above: the merge reads the added-systems file again and would otherwise
  // miss this entry.
  if (auto error = write_into_catalogue(app)) {
    restore_added_file();
    return failed(500, fmt::format("Could not save {} in the systems catalogue: {}", name, *error));
  }
  // A failure from here on is not undone: the system stays, and the problem with the jobs cache is
  // only logged.
  if (auto error = cache_systems_now(app)) app.logger.error("jobs cache not prepared", {{"system", name}, {"reason", *error}});
  // Read back from the catalogue rather than taken from the probe, so the launcher is built from
  // the merged record.
  const Json record = app.catalogue->get_hpc_by_name(name);
  // On an edit the old launcher goes first, so that the name does not have two.
  app.HPC_OBJECTS.retire(name);
  app.HPC_OBJECTS.add(new_launcher(app, name, record));
  app.logger.info(previous_entry ? "system probed again" : "system added",
                  {{"system", name}, {"scheduler", probe.detected.scheduler}, {"seconds", probe.seconds}});
  return {200, "", found(probe, name)};
}

}  // namespace

fs::path local_site_tools(const fs::path& base_path) {
  for (const fs::path& candidate : {base_path / "site-tools", base_path / ".." / "site-tools"})
    if (fs::is_directory(candidate / "datools" / "utils")) return candidate / "datools" / "utils";
  // Neither candidate exists: the path under base_path is returned unchecked, so callers can
  // receive a folder that is not there.
  return base_path / "site-tools" / "datools" / "utils";
}

void restore_added_systems(Application& app, logs::Logger& log) {
  Json added;
  try {
    added = added_systems(app).read();
  } catch (const std::exception& e) {
    // Unreadable added systems do not stop the start; an exception from reading or writing the
    // catalogue file below does leave this function.
    log.error("added systems unreadable", {{"file", app.paths.ADDED_SYSTEMS_FILE.string()}, {"reason", e.what()}});
    return;
  }
  if (added.empty()) return;
  Json catalogue = platform::read_json_file(app.paths.SYSTEMS_FILE);
  std::vector<std::string> shadowed;
  const bool changed = onboard::merge_added_systems(catalogue, added, &shadowed);
  for (const auto& name : shadowed)
    log.warning("an added system has the name of a site system: the site's is used", {{"system", name}});
  // The file is rewritten only when the merge altered something; name clashes have been logged by
  // then either way.
  if (!changed) return;
  platform::write_json_file(app.paths.SYSTEMS_FILE, catalogue);
  app.catalogue->clear_systems_cache();
  log.info("added systems restored in the catalogue", {{"systems", added.size()}});
}

// Takes no lock itself: edit_system locks the non-recursive catalogue mutex for each system, so
// holding it here would deadlock. The list is a snapshot, and a system removed meanwhile makes
// edit_system answer 404, logged as a warning.
void refresh_outdated_added_systems(Application& app) {
  const std::string version = host::version(app.base.path, app.logger);
  Json added;
  try {
    added = added_systems(app).read();
  } catch (const std::exception&) {
    return;  // said at start-up
  }
  for (const auto& [name, entry] : added.items()) {
    const Json record = entry.value("record", Json::object());
    // A record without "added" is left alone. One without a version reads as "", which differs
    // from any non-empty version and so leads to a new probe.
    if (!record.contains("added") || record["added"].value("site_tools_version", "") == version) continue;
    // edit_system would refuse such a system with 409 as well; testing first makes it an expected,
    // informational message instead of a warning.
    if (!cached_job_ids(app, name).empty()) {
      app.logger.info("added system keeps its older site tools while it has jobs", {{"system", name}});
      continue;
    }
    const Json dns = record.value("dns", Json::array());
    // Rebuilds an edit request from the stored record, with the first dns entry as the host.
    Json body = {{"name", name}, {"host", dns.is_array() && !dns.empty() ? dns[0] : Json("")},
                 {"user", record.value("user", "")}};
    if (record.contains("key_file")) body["key_file"] = record["key_file"];
    const SystemChange change = edit_system(app, body);
    if (change.status == 200) app.logger.info("added system's site tools updated", {{"system", name}, {"version", version}});
    else app.logger.warning("added system's site tools not updated", {{"system", name}, {"reason", change.error}});
  }
}

SystemChange add_system(Application& app, const Json& body) {
  const onboard::ParsedRequest parsed = onboard::read_add_request(body);
  if (!parsed.error.empty()) return failed(400, parsed.error);
  const std::string& name = parsed.request.name;
  // Held from the name check until keep() has finished, so two requests for the same name cannot
  // both pass the check.
  std::lock_guard lock(app.catalogue_change_mutex);
  if (app.catalogue->get_all_systems().contains(name) || app.HPC_OBJECTS.find(name))
    return failed(409, fmt::format("A system named {} exists already: choose another name.", name));
  const onboard::ProbeOutcome outcome = probe(app, parsed.request);
  if (outcome.status != 200) return failed(outcome.status, outcome.error);
  // No previous entry, so a failed catalogue write removes the name again.
  return keep(app, outcome, name, std::nullopt);
}

SystemChange edit_system(Application& app, const Json& body) {
  const onboard::ParsedRequest parsed = onboard::read_add_request(body);
  if (!parsed.error.empty()) return failed(400, parsed.error);
  const std::string& name = parsed.request.name;
  std::lock_guard lock(app.catalogue_change_mutex);
  Json previous;
  try {
    // Read under the lock, and kept because keep() needs the old entry to put back if the
    // catalogue cannot be written.
    previous = added_systems(app).read();
  } catch (const std::exception& e) {
    return failed(500, e.what());
  }
  if (!previous.contains(name)) {
    if (app.catalogue->get_all_systems().contains(name))
      return failed(400, fmt::format("{} is a system of your site's catalogue: only systems you added can be edited.", name));
    return failed(404, fmt::format("There is no added system named {}.", name));
  }
  if (const auto jobs = cached_job_ids(app, name); !jobs.empty())
    return failed(409, fmt::format("{} has {} job(s) on the Jobs page: delete them (or let them end) before "
                                   "changing how Vantrel reaches it.",
                                   name, jobs.size()));
  // Nothing has been changed yet, so a failed probe leaves the old entry and its launcher in use.
  const onboard::ProbeOutcome outcome = probe(app, parsed.request);
  if (outcome.status != 200) return failed(outcome.status, outcome.error);
  return keep(app, outcome, name, previous[name]);
}

SystemChange remove_system(Application& app, const Json& body) {
  // A missing or non-string name becomes "" and is refused with 400 below.
  const std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
                               ? body["name"].get<std::string>()
                               : "";
  if (name.empty()) return failed(400, "Name the system to remove: {\"name\": <system>}.");
  std::lock_guard lock(app.catalogue_change_mutex);
  bool added = false;
  try {
    added = added_systems(app).contains(name);
  } catch (const std::exception& e) {
    return failed(500, e.what());
  }
  if (!added) {
    if (app.catalogue->get_all_systems().contains(name))
      return failed(400, fmt::format("{} is a system of your site's catalogue and cannot be removed; switch it off "
                                     "in Settings instead.",
                                     name));
    return failed(404, fmt::format("There is no added system named {}.", name));
  }
  Json catalogue;
  // The added-systems entry goes last: if an earlier step throws, it is still there and a repeated
  // request passes the check above.
  try {
    catalogue = platform::read_json_file(app.paths.SYSTEMS_FILE);
    onboard::drop_added_system(catalogue, name);
    platform::write_json_file(app.paths.SYSTEMS_FILE, catalogue);
    added_systems(app).remove(name);
  } catch (const std::exception& e) {
    return failed(500, fmt::format("Could not remove {}: {}", name, e.what()));
  }
  app.catalogue->clear_systems_cache();
  // Collected before forget_jobs and the cache update below, while the cache still lists them.
  const std::vector<std::string> jobs = cached_job_ids(app, name);
  if (launcher::SystemLauncher* retired = app.HPC_OBJECTS.retire(name)) {
    // Tunnels come before forget_jobs, because their ports are read from the cached job records.
    end_tunnels_of_cached_jobs(*retired, jobs);
    retired->forget_jobs(jobs);
  }
  if (auto error = cache_systems_now(app)) app.logger.error("jobs cache not updated", {{"system", name}, {"reason", *error}});
  // Without this, status snapshots would go on listing the removed system.
  app.state.SYSTEM_STATUS.erase(name);
  app.logger.info("system removed", {{"system", name}, {"jobs_forgotten", jobs.size()}});
  return {200, "", Json{{"removed", name}, {"jobs_forgotten", jobs.size()}}};
}

}  // namespace vantrel::service
