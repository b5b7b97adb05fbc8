// The jobs cache refresh: this system's part of the jobs cache brought up
// to date with what the scheduler lists.
#include "launcher/jobs_refresh.h"

#include <fmt/format.h>

#include <unordered_map>

#include "comms/jobs_cache.h"
#include "launcher/launcher_context.h"
#include "logs/logger.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace vantrel::launcher {

namespace {

// Clears the running flag on every way out, errors included.
class RunningFlag {
 public:
  // The flag belongs to the launcher and is held by reference, so it must outlive this object.
  // Copying is deleted because a copy's destructor would clear the flag while the pass still runs.
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~RunningFlag() { flag_.store(false); }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// When a running job started, as ISO-8601 UTC text: the listing's minutes
// of running counted back from now, once, so a page can count the time
// left down on its own between refreshes.
void fill_running_timestamp(Json& record, const Json& entry) {
  // Nothing is written unless the state is "running" in any case and the minutes are a whole
  // number of at least 0, which leaves out placeholders such as "--".
  const Json state = entry.value("state", Json(""));
  const Json minutes = entry.value("minutes_running", Json(""));
  if (!state.is_string() || platform::to_lower(state.get<std::string>()) != "running") return;
  if (!minutes.is_number_integer() || minutes.get<long long>() < 0) return;
  const Json known = record.value("running_timestamp", Json(""));
  // The first value stays: computing it again at each refresh would shift the start by up to a
  // minute, as the listing counts in whole minutes.
  if (known.is_string() && !known.get<std::string>().empty()) return;
  // Minutes to seconds: 90 minutes of running seen at 12:00 UTC gives a start of 10:30 UTC.
  record["running_timestamp"] = platform::utc_iso_text(std::time(nullptr) - minutes.get<long long>() * 60);
}

// False as well when the key is missing or holds something other than a list, so callers may index
// the first element after a true.
bool has_items(const Json& record, const char* key) {
  return record.contains(key) && record[key].is_array() && !record[key].empty();
}

}  // namespace

// A pass lists the jobs, works out which running ones lack nodes, asks for those nodes, merges
// them into the listing and writes the result to the cache. The returned listing is the merged
// one, so callers see the same nodes that were written.
Json JobsRefresh::update_jobs_cache(const Json& old_jobs_cache, bool force,
                                       const std::optional<std::string>& job_filter, bool retry_on_failure) {
  const std::string user_name = account_.user();
  if (user_name.empty()) {
    channel_.log().error(fmt::format("update_jobs_cache cannot run for {}: the launcher has no user.", channel_.system_name()), Json{{"system", channel_.system_name()}});
    return nullptr;
  }
  // A lambda, so the cached records are read only on the paths that return early.
  auto previous_view = [&] { return old_jobs_cache.empty() ? channel_.jobs_cache_info() : old_jobs_cache; };
  if (running_.load() && !force) {
    channel_.log().info("Skipping update_job_cache refresh -- update_job_cache already running", Json{{"system", channel_.system_name()}});
    return previous_view();
  }

  // Held in an optional so that the failure path can release the flag before it retries.
  std::optional<RunningFlag> running(std::in_place, running_);
  schedulers::JobListing listing;
  if (auto failure = list_jobs(user_name, job_filter, listing)) {
    channel_.log().error("could not refresh jobs - continuing", Json::object(), logs::kWithStack);
    channel_.log().error(*failure, Json{{"system", channel_.system_name()}});
    channel_.log().error(logs::current_stack());
    running.reset();
    if (retry_on_failure) {
      channel_.log().info("Retrying: update_jobs_cache due to exception", Json{{"system", channel_.system_name()}});
      // The retry passes false for its own retry, so one call makes two listings at most. It is
      // forced, so a refresh running elsewhere cannot turn it into a skip.
      return update_jobs_cache(old_jobs_cache, true, job_filter, false);
    }
    return previous_view();
  }

  Json& jobs = listing.jobs;
  std::vector<std::string> need_nodes = jobs_needing_nodes(jobs, old_jobs_cache);
  std::map<std::string, schedulers::ExecNodes> nodes;
  // A failed node query is kept here instead of leaving at once: the listing's minutes and states
  // are still written, and the exception is raised again after write_refresh.
  std::exception_ptr node_query_failure;
  if (!need_nodes.empty()) {
    for (const auto& job_id : need_nodes) channel_.log().info("Requesting host info for job: " + job_id, Json{{"job_id", job_id}, {"system", channel_.system_name()}});
    try {
      nodes = scheduler_->exec_nodes_of(user_name, need_nodes, listing);
    } catch (...) {
      node_query_failure = std::current_exception();  // what was learnt is still written
    }
  }
  // Jobs the query returned nothing for keep the node lists that jobs_needing_nodes gave them, if
  // any.
  for (auto& [job_id, entry] : jobs.items()) {
    auto found = nodes.find(job_id);
    if (found == nodes.end()) continue;
    entry["exec_host"] = found->second.exec_host;
    entry["exec_vnode"] = found->second.exec_vnode;
    entry["exec_vnode_types"] = found->second.exec_vnode_types;
  }
  write_refresh(jobs, nodes);
  if (node_query_failure) std::rethrow_exception(node_query_failure);
  return jobs;
}

std::optional<std::string> JobsRefresh::list_jobs(const std::string& user_name,
                                                  const std::optional<std::string>& job_filter,
                                                  schedulers::JobListing& listing) {
  // A null scheduler is reported as a failed listing, so it takes the same path as the others:
  // logged, retried if asked, then the previous view.
  if (!scheduler_) return "No scheduler defined in systems.json file!";
  // An adapter that fails by throwing fails this refresh like one that
  // says so.
  try {
    listing = job_filter ? scheduler_->list_jobs(user_name, *job_filter)
                         : scheduler_->list_jobs(user_name, schedulers::kJobName);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!listing.listed) return "the scheduler's job listing failed: " + listing.error;
  return std::nullopt;
}

// Running jobs whose nodes are not known yet; the others' listing entries
// take their node lists from `old_jobs_cache` or the cached record.
std::vector<std::string> JobsRefresh::jobs_needing_nodes(Json& jobs, const Json& old_jobs_cache) {
  // Points into `old_jobs_cache` instead of copying its entries; this holds because the cache
  // passed in is not changed during the call.
  std::unordered_map<std::string, const Json*> known_before;
  for (auto& [job_id, entry] : old_jobs_cache.items()) known_before.emplace(job_id, &entry);
  std::unordered_map<std::string, Json> cached;
  Json part = channel_.jobs_cache_part();
  for (auto& [job_id, record] : part.items()) cached.emplace(job_id, std::move(record));

  std::vector<std::string> need_nodes;
  for (auto& [job_id, entry] : jobs.items()) {
    // Ignored jobs are not this launcher's concern, and an exiting job's nodes no longer matter,
    // so neither costs a node query.
    if (channel_.job_status().is_ignored(job_id) || entry.value("state", Json("")) == "Exiting") continue;
    auto before = known_before.find(job_id);
    auto record = cached.find(job_id);
    // An entry in `old_jobs_cache` wins over the cached record, even with empty node lists; the
    // cached record counts only when both of its lists have items.
    bool newly_seen = true;
    if (before != known_before.end() ||
        (record != cached.end() && has_items(record->second, "exec_vnode") && has_items(record->second, "exec_host"))) {
      const Json& known = before != known_before.end() ? *before->second : record->second;
      entry["exec_vnode"] = known.value("exec_vnode", Json::array());
      entry["exec_host"] = known.value("exec_host", Json::array());
      newly_seen = false;
    }
    const Json state = entry.value("state", Json(""));
    const bool running_now = state.is_string() && platform::to_lower(state.get<std::string>()) == "running";
    // A job known while queued has empty lists, so when it turns up as running it is asked about
    // although it is not newly seen. Once its nodes are known, later passes copy them and ask
    // nothing.
    if (running_now && (newly_seen || !has_items(entry, "exec_vnode"))) need_nodes.push_back(job_id);
  }
  return need_nodes;
}

// The whole pass in one transaction: each listed job's record is made or
// patched with the keys the refresh owns, nothing else.
void JobsRefresh::write_refresh(const Json& jobs, const std::map<std::string, schedulers::ExecNodes>& nodes) {
  channel_.book().refreshed(
      jobs,
      [&](const std::string& job_id, Json& record, const Json& entry) {
        // Tells the patch whether this pass fetched the job's nodes; lists merely copied from an
        // earlier view are not written back.
        patch_listed_job(record, entry, nodes.contains(job_id));
      },
      job_status_record());
}

// `entry` must hold "state", "minutes_running" and "minutes_left": reading a missing key of a
// const object is undefined, which is why the optional "estimated_start" is checked first.
void JobsRefresh::patch_listed_job(Json& record, const Json& entry, bool nodes_fetched) {
  if (entry["state"] == "Exiting") {
    record["state"] = "Exiting";
    record["minutes_running"] = "--";
    record["minutes_left"] = "--";
    return;
  }
  record["minutes_running"] = entry["minutes_running"];
  record["minutes_left"] = entry["minutes_left"];
  if (entry.contains("estimated_start")) record["estimated_start"] = entry["estimated_start"];
  fill_running_timestamp(record, entry);
  // Without fetched nodes the record's state is left alone, even if the listing says running.
  // "Running" is thus set together with the node lists, and a launch waiting for both finds them
  // in the same write.
  if (!nodes_fetched) return;
  record["exec_host"] = entry["exec_host"];
  record["exec_vnode"] = entry["exec_vnode"];
  record["exec_vnode_types"] = entry["exec_vnode_types"];
  record["state"] = "Running";
}

}  // namespace vantrel::launcher
