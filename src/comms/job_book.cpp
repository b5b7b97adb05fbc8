// The named operations of a job's life, each one jobs cache transaction.
#include "comms/job_book.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "comms/jobs_cache.h"
#include "host/data_dir.h"
#include "logs/logger.h"

namespace vantrel::comms {

namespace {

platform::JsonFileError no_entry_for(const std::string& system) {
  return platform::JsonFileError(fmt::format("the jobs cache has no entry for {}", system));
}

// A system's part of the file; an error reaches the caller when it is gone.
Json& book_system_part(Json& content, const std::string& system) {
  // Testing before indexing matters here, since operator[] on a mutable Json would create an empty
  // part for a mistyped system.
  if (!content.is_object() || !content.contains(system) || !content[system].is_object()) throw no_entry_for(system);
  return content[system];
}

long long whole_or(const Json& value, long long fallback) {
  return value.is_number_integer() ? value.get<long long>() : fallback;
}

}  // namespace

JobBook::JobBook(std::string system_name, const std::filesystem::path& jobs_cache_file, logs::Logger& log)
    : system_name_(std::move(system_name)), jobs_cache_file_(jobs_cache_file), log_(log) {}

// --- reads -------------------------------------------------------------------

Json JobBook::record(const std::string& raw_job_id) {
  // Memory and file are both keyed by the short form of the id, so it is reduced once before
  // either is searched. A job found in neither place gives an empty object, not an error; only a
  // missing part for the whole system throws.
  const std::string job_id = short_job_id(raw_job_id);
  {
    // The block ends the lock's life before the logging and the file read below.
    std::lock_guard lock(host::file_locks().JOBS_CACHE_LOCK);
    if (memory_.contains(job_id)) return memory_[job_id];
  }
  // The texts are read by tests and by people following a job in the log.
  log_.info(fmt::format("Could not find {} in jobs cache variable.  Now checking jobs cache file.", job_id),
            Json{{"job_id", job_id}, {"system", system_name_}});
  Json found = Json::object();
  JobsCacheStore::of(jobs_cache_file_).read([&](const Json& content) {
    if (!content.is_object() || !content.contains(system_name_) || !content[system_name_].is_object())
      throw no_entry_for(system_name_);
    const Json& jobs = content[system_name_];
    if (!jobs.contains(job_id)) return;
    found = jobs[job_id];
    // Kept so that the next call for this job is answered from memory.
    memory_[job_id] = found;
  });
  if (found.empty())
    log_.warning(fmt::format("Could not find {} in jobs cache file.", job_id),
                 Json{{"job_id", job_id}, {"system", system_name_}});
  return found;
}

Json JobBook::part() {
  // Starts as null, so a system that is absent and one whose part is not an object reach the same
  // throw after the read.
  Json part;
  JobsCacheStore::of(jobs_cache_file_).read([&](const Json& content) {
    if (content.is_object() && content.contains(system_name_)) part = content[system_name_];
  });
  if (!part.is_object()) throw no_entry_for(system_name_);
  return part;
}

Json JobBook::memory() const {
  // The lock covers the copy, so the caller gets a consistent snapshot that later transactions do
  // not alter.
  std::lock_guard lock(host::file_locks().JOBS_CACHE_LOCK);
  return memory_;
}

// --- the transaction and its two common shapes ---------------------------------

void JobBook::remember(const Json& jobs) {
  // The file's records first, in its order, then those only memory holds.
  // Hash look-ups: ordered_json's own search would make this quadratic.
  std::unordered_set<std::string> in_file;
  in_file.reserve(jobs.size());
  for (auto& [id, record] : jobs.items()) in_file.insert(id);
  // The file wins where both hold a job: with A and B in the file and B and C in memory the result
  // is A, B, C, with B from the file.
  Json merged = jobs;
  // Records may be moved out of memory_ because it is replaced as a whole just below.
  for (auto& [id, record] : memory_.items())
    if (!in_file.contains(id)) append_member(merged, id, std::move(record));
  memory_ = std::move(merged);
}

void JobBook::transact(const std::function<Change(Json& jobs)>& change) {
  // The first callback edits this system's part, and its result tells the store whether there is
  // something to write. The second passes the part to remember, which brings memory_ in line with
  // it. book_system_part throws before `change` runs when the system has no part.
  JobsCacheStore::of(jobs_cache_file_)
      .transact([&](Json& content) { return change(book_system_part(content, system_name_)); },
                [&](const Json& content) { remember(content[system_name_]); });
}

bool JobBook::change_job(const std::string& raw_job_id, const std::function<bool(Json& record)>& change) {
  // Shared path for edits of one existing record. An ignored id, an unknown job, a record that is
  // not an object and a `change` that returns false each end without a write and give false.
  // Otherwise the record gets a new last_update and the result is true, so callers can tell
  // whether their edit took hold.
  const std::string job_id = short_job_id(raw_job_id);
  bool changed = false;
  transact([&](Json& jobs) {
    if (status_.is_ignored(job_id) || !jobs.contains(job_id) || !jobs[job_id].is_object()) return Change::None;
    Json& record = jobs[job_id];
    if (!change(record)) return Change::None;
    record["last_update"] = jobs_cache_timestamp();
    changed = true;
    return Change::Write;
  });
  return changed;
}

bool JobBook::change_app(const std::string& job_id, size_t app_index, const std::function<bool(Json& app)>& change) {
  // Narrows change_job to one element of "apps". An index past the end or an element that is not
  // an object refuses the edit, so `change` may rely on having an object.
  return change_job(job_id, [&](Json& record) {
    Json& apps = record["apps"];
    if (!apps.is_array() || app_index >= apps.size() || !apps[app_index].is_object()) return false;
    return change(apps[app_index]);
  });
}

bool JobBook::set_app_key(const std::string& job_id, size_t app_index, const char* key, const Json& value) {
  // Returns true even when the key already holds this value, so last_update moves on with each
  // call.
  return change_app(job_id, app_index, [&](Json& app) {
    app[key] = value;
    return true;
  });
}

// --- a job arrives or leaves ----------------------------------------------------

void JobBook::submitted(const std::string& raw_job_id, Json record) {
  const std::string job_id = short_job_id(raw_job_id);
  transact([&](Json& jobs) {
    // An ignored id is dropped here, so a job that was removed does not come back through a late
    // submission.
    if (status_.is_ignored(job_id)) return Change::None;
    log_.debug("job stored", Json{{"job_id", job_id}, {"system", system_name_}});
    // The record is stamped and then moved into the file's content, replacing any earlier record
    // of that id; the callback can therefore use it only once.
    record["last_update"] = jobs_cache_timestamp();
    jobs[job_id] = std::move(record);
    return Change::Write;
  });
}

void JobBook::refreshed(const Json& listing, const std::function<void(const std::string& job_id, Json& record, const Json& entry)>& patch,
                        const Json& fresh_status) {
  transact([&](Json& cached) {
    std::unordered_map<std::string, size_t> position;
    // ordered_json keeps its members in a vector of pairs. Reaching that vector allows access by
    // index and appending without the linear key search that operator[] makes for each job.
    // `position` must therefore be kept in step by hand.
    auto& records = static_cast<Json::object_t::Container&>(cached.get_ref<Json::object_t&>());
    position.reserve(records.size() + listing.size());
    for (size_t i = 0; i < records.size(); ++i) position.emplace(records[i].first, i);
    // One stamp for the whole pass, so the jobs refreshed together carry the same last_update.
    const std::string stamp = jobs_cache_timestamp();
    bool changed = false;
    for (auto& [job_id, entry] : listing.items()) {
      // Ids are taken as listed, without short_job_id, so the listing's keys must already be in
      // the short form.
      if (status_.is_ignored(job_id)) {
        log_.info(fmt::format("Skipping update cache for {} since it was either deleted or we intionally want to "
                              "ignore it.", job_id), Json{{"job_id", job_id}, {"system", system_name_}});
        continue;
      }
      auto at = position.find(job_id);
      if (at == position.end()) {
        log_.info(fmt::format("Creating cache for job ID '{}'", job_id), Json{{"job_id", job_id}, {"system", system_name_}});
        status_.set_job(job_id, fresh_status);
        Json fresh = jobs_cache_record();
        // The listing is const, so an entry for a new job must hold both "queue" and "state";
        // indexing does not create them.
        fresh["queue"] = entry["queue"];
        fresh["state"] = entry["state"];
        // The size before the append is the new record's index: with three records it is 3.
        at = position.emplace(job_id, records.size()).first;
        records.emplace_back(job_id, std::move(fresh));
      }
      // The reference is taken only after a possible append, which can move the vector's elements.
      // This is also why the map holds indexes and not pointers.
      Json& record = records[at->second].second;
      // A damaged entry is replaced by a blank record, so `patch` can set keys on it.
      if (!record.is_object()) record = jobs_cache_record();
      patch(job_id, record, entry);
      record["last_update"] = stamp;
      changed = true;
    }
    // An empty listing, or one with ignored jobs only, leaves the file unwritten.
    return changed ? Change::Write : Change::None;
  });
}

std::vector<std::string> JobBook::removed(const std::vector<std::string>& raw_job_ids) {
  std::vector<std::string> job_ids;
  // The short ids are also the return value, including those of jobs the file does not hold.
  for (const auto& raw : raw_job_ids) job_ids.push_back(short_job_id(raw));
  transact([&](Json& jobs) {
    std::unordered_set<std::string> leaving;
    for (const auto& job_id : job_ids) {
      status_.remove_job(job_id);
      // Without this, a later listing that still names the job would make refreshed create it
      // anew.
      status_.ignore(job_id);
      log_.warning(fmt::format("Deleting {} from jobs cache file", job_id), Json{{"job_id", job_id}, {"system", system_name_}});
      leaving.insert(job_id);
    }
    // The survivors are moved to a new object in their old order, which takes one pass instead of
    // a search and shift for each removed job.
    Json kept = Json::object();
    for (auto& [id, record] : jobs.items())
      if (!leaving.contains(id)) append_member(kept, id, std::move(record));
    // remember keeps records that only memory holds, so a job left here would return to memory_
    // after the transaction.
    for (const auto& job_id : job_ids) memory_.erase(job_id);
    // A job that was not in the file leaves it unchanged: nothing to write.
    const bool changed = kept.size() != jobs.size();
    // Must follow the size comparison: until this line `jobs` still has all its members, even
    // though the kept records have been moved out.
    jobs = std::move(kept);
    return changed ? Change::Write : Change::None;
  });
  return job_ids;
}

// --- applications ------------------------------------------------------------------

std::optional<size_t> JobBook::applications_added(const std::string& job_id, const std::string& plugin,
                                                  const Json& apps, const Json& extra) {
  // Stays empty when change_job refuses the edit, which tells the caller that nothing was added.
  std::optional<size_t> first;
  change_job(job_id, [&](Json& record) {
    if (!record["plugins"].is_array()) record["plugins"] = Json::array();
    record["plugins"].push_back(plugin);
    if (!record["apps"].is_array()) record["apps"] = Json::array();
    // Taken before the append, this is the index of the first new application: with two present it
    // is 2.
    first = record["apps"].size();
    for (const Json& app : apps) record["apps"].push_back(app);
    // Applied last, so a key in `extra` replaces a value the record already has.
    for (auto& [key, value] : extra.items()) record[key] = value;
    return true;
  });
  return first;
}

void JobBook::session_numbered(const std::string& job_id, size_t app_index) {
  change_job(job_id, [&](Json& record) {
    // Numbers start at 1: without a counter the application gets 1 and the record keeps 2 for the
    // next one. The counter advances even when the index names no application.
    const Json next = record.value("next_session_index", Json(1));
    if (record["apps"].is_array() && app_index < record["apps"].size()) record["apps"][app_index]["session_index"] = next;
    record["next_session_index"] = whole_or(next, 1) + 1;
    return true;
  });
}

bool JobBook::server_running(const std::string& job_id, size_t app_index) {
  // Both changes belong to one transaction, so a reader does not find the server running and still
  // launching because of this step.
  return change_app(job_id, app_index, [](Json& app) {
    app["remote_server_running"] = true;
    app.erase("launching");
    return true;
  });
}

void JobBook::launch_began(const std::string& job_id, size_t app_index) {
  set_app_key(job_id, app_index, "launching", true);
}

void JobBook::launch_ended(const std::string& job_id, size_t app_index) {
  // erase returns how many members it removed, so nothing is written when no launch was marked.
  change_app(job_id, app_index, [](Json& app) { return app.erase("launching") > 0; });
}

void JobBook::stopped(const std::string& job_id, size_t app_index) {
  set_app_key(job_id, app_index, "stopped", true);
}

void JobBook::plugin_dropped(const std::string& job_id, const std::string& plugin) {
  change_job(job_id, [&](Json& record) {
    Json& plugins = record["plugins"];
    if (!plugins.is_array()) return false;
    const size_t before = plugins.size();
    // Runs from the end so that erasing an element does not shift those still to be visited;
    // repeated entries of the plugin go too.
    for (size_t i = plugins.size(); i-- > 0;)
      if (plugins[i].is_string() && plugins[i].get<std::string>() == plugin) plugins.erase(i);
    return plugins.size() != before;
  });
}

void JobBook::application_removed(const std::string& job_id, size_t app_index) {
  const bool removed = change_job(job_id, [&](Json& record) {
    Json& apps = record["apps"];
    if (!apps.is_array() || app_index >= apps.size()) return false;
    // The slot is emptied, not erased, because applications are addressed by index: erasing 0 of
    // three would make the old 1 and 2 answer to 0 and 1.
    apps[app_index] = Json::object();
    return true;
  });
  if (!removed)
    log_.warning("application to remove not found", Json{{"job_id", short_job_id(job_id)}, {"app_index", app_index}});
}

// --- tunnels -------------------------------------------------------------------------

void JobBook::random16_noted(const std::string& job_id, size_t app_index, const std::string& random16) {
  set_app_key(job_id, app_index, "RANDOM16", random16);
}

void JobBook::tunnel_opened(const std::string& job_id, size_t app_index, const TunnelPlacement& ends) {
  change_app(job_id, app_index, [&](Json& app) {
    app["local_port"] = ends.local_port;
    app["remote_port"] = ends.remote_port;
    app["final_cmd"] = ends.final_cmd;
    // Without a login node in `ends`, one noted earlier stays in place.
    if (ends.login_node) app["login_node"] = *ends.login_node;
    return true;
  });
}

void JobBook::tunnel_process_noted(const std::string& job_id, size_t app_index, int pid) {
  set_app_key(job_id, app_index, "tunnel_pid", pid);
}

void JobBook::tunnel_started(const std::string& job_id, size_t app_index) {
  set_app_key(job_id, app_index, "tunnel_started", true);
}

void JobBook::tunnel_ended(const std::string& job_id, size_t app_index, int rc) {
  set_app_key(job_id, app_index, "tunnel_status", rc);
}

void JobBook::tunnel_failed(const std::string& job_id, size_t app_index) {
  change_app(job_id, app_index, [](Json& app) {
    // A tunnel that breaks after the application was stopped is expected, so it is not marked as
    // failed.
    if (app.value("stopped", false) == true) return false;
    app["tunnel_status"] = "failed";
    return true;
  });
}

void JobBook::tunnel_rebuilding(const std::string& job_id, size_t app_index) {
  change_app(job_id, app_index, [](Json& app) {
    app["tunnel_started"] = false;
    // "tunnel_status" holds an exit code, "failed" or this empty text; clearing it keeps the
    // previous tunnel's end from being read as the new one's.
    app["tunnel_status"] = "";
    app["remote_server_running"] = false;
    app["launching"] = true;
    return true;
  });
}

void JobBook::reconnected(const std::string& job_id, size_t app_index) {
  // Reverses the flags set by tunnel_rebuilding, including "launching", which is removed rather
  // than set to false.
  change_app(job_id, app_index, [](Json& app) {
    app["tunnel_started"] = true;
    app["tunnel_status"] = "";
    app["remote_server_running"] = true;
    app.erase("launching");
    return true;
  });
}

void JobBook::healed(const std::string& job_id, size_t app_index, const std::string& when) {
  change_app(job_id, app_index, [&](Json& app) {
    // A missing or non-integer count is taken as 0, so the first heal stores 1.
    app["tunnel_heals"] = whole_or(app.value("tunnel_heals", Json(0)), 0) + 1;
    app["reconnected_at"] = when;
    app["tunnel_started"] = true;
    app["tunnel_status"] = "";
    app["remote_server_running"] = true;
    return true;
  });
}

// --- the job's environment and reports -------------------------------------------

void JobBook::env_log_noted(const std::string& job_id, const std::string& log_file) {
  change_job(job_id, [&](Json& record) {
    Json& remote_env = record["remote_env"];
    if (!remote_env.is_object()) remote_env = Json::object();
    const Json known = remote_env.value("log", Json(""));
    // The first log file noted is kept; only a missing, empty or non-text value is replaced.
    if (known.is_string() && !known.get<std::string>().empty()) return false;
    remote_env["log"] = log_file;
    return true;
  });
}

void JobBook::env_warnings_found(const std::string& job_id, const Json& warnings) {
  change_job(job_id, [&](Json& record) {
    Json& remote_env = record["remote_env"];
    if (!remote_env.is_object()) remote_env = Json::object();
    Json& known = remote_env["warnings"];
    if (!known.is_array()) known = Json::array();
    // New warnings go to the end, so indexes already handed to env_warning_toggled keep their
    // meaning. Repeated warnings are not merged.
    for (const Json& warning : warnings) known.push_back(warning);
    return true;
  });
}

bool JobBook::env_warning_toggled(const std::string& job_id, size_t warning_index) {
  return change_job(job_id, [&](Json& record) {
    if (!record["remote_env"].is_object()) return false;
    Json& warnings = record["remote_env"]["warnings"];
    if (!warnings.is_array() || warning_index >= warnings.size() || !warnings[warning_index].is_object()) return false;
    Json& warning = warnings[warning_index];
    // A warning without the key counts as not acknowledged, so its first toggle stores true.
    warning["acknowledge"] = !(warning.value("acknowledge", false) == true);
    return true;
  });
}

void JobBook::logged_status_noted(const std::string& job_id) {
  change_job(job_id, [](Json& record) {
    record["logged_status"] = true;
    return true;
  });
}

bool JobBook::keys_set(const std::string& job_id, const Json& keys) {
  return change_job(job_id, [&](Json& record) {
    // Each value replaces the old one whole; nested objects are not merged. Keys not named stay as
    // they are.
    for (auto& [key, value] : keys.items()) record[key] = value;
    return true;
  });
}

}  // namespace vantrel::comms
