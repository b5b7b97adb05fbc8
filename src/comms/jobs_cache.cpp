// This system's part of the shared jobs cache file, and the file itself.
#include "comms/jobs_cache.h"

#include "comms/jobs_cache_store.h"
#include "platform/clock.h"

#include <fmt/format.h>

#include <ctime>

#include "comms/remote_communicator.h"
#include "host/data_dir.h"
#include "logs/logger.h"

namespace vantrel::comms {

namespace fs = std::filesystem;

namespace {

JobsCacheStore& store_of(const fs::path& jobs_cache_file) { return JobsCacheStore::of(jobs_cache_file); }

// Keeps an unreadable cache file for the user to recover from, owner-only
// like the file it replaces.
void keep_corrupt_file(const fs::path& jobs_cache_file, logs::Logger& log) {
  // The time is part of the name, so a later corruption does not replace an earlier kept file:
  // "jobs.json" becomes, say, "jobs.json.corrupt-20240307-140509".
  const fs::path kept = jobs_cache_file.string() + ".corrupt-" + platform::local_time_now("%Y%m%d-%H%M%S");
  std::error_code ec;
  fs::rename(jobs_cache_file, kept, ec);
  // A failed rename is logged and not thrown, so set-up goes on to build a new cache.
  if (ec) {
    log.error("corrupted jobs cache not kept", Json{{"file", jobs_cache_file.string()}, {"error", ec.message()}});
    return;
  }
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, ec);
  log.warning("corrupted jobs cache kept", Json{{"file", jobs_cache_file.string()}, {"kept_as", kept.string()}});
}

// The catalogue's systems, each with its jobs (an object), in file order.
Change reconcile(Json& content, const std::vector<std::string>& systems, const fs::path& jobs_cache_file,
                 logs::Logger& log) {
  // Missing systems are added before the copy below, so they land after those already in the file.
  // With b, x, a in the file and a, b, c in the catalogue, the result is b, a, c: x is dropped
  // together with its jobs.
  for (const auto& name : systems)
    if (!content.contains(name)) content[name] = Json::object();
  Json reconciled = Json::object();
  for (auto& [name, jobs] : content.items()) {
    if (std::find(systems.begin(), systems.end(), name) == systems.end()) continue;
    if (!jobs.is_object()) {
      log.warning(
          fmt::format("'{}' held no jobs object for {}: it starts again empty.", jobs_cache_file.string(), name),
          Json{{"file", jobs_cache_file.string()}, {"system", name}});
      jobs = Json::object();
    }
    // append_member does not look for an existing key; that holds here because the names come from
    // an object and are unique already. The move empties `content` piece by piece, so it must not
    // be read again until it is replaced below.
    append_member(reconciled, name, std::move(jobs));
  }
  content = std::move(reconciled);
  // The answer is Write even when nothing differed, so each set-up rewrites the file.
  return Change::Write;
}

}  // namespace

void write_jobs_cache(const fs::path& jobs_cache_file, const Json& content) {
  // The old content is not used, so StartEmpty lets the replacement go ahead even when the present
  // file cannot be read.
  store_of(jobs_cache_file).transact(
      [&](Json& current) {
        current = content;
        return Change::Write;
      },
      nullptr, Unreadable::StartEmpty);
}

std::string jobs_cache_timestamp() { return platform::local_time_now("%m/%d/%y@%H:%M:%S"); }

// The copy is made inside the callback, while the lock is held, because `content` is the store's
// own memory. A system that the file lacks yields the whole file and not an empty object, so a
// caller that names one must be ready for either shape. An unreadable file throws.
Json retrieve_jobs_cache_file(const fs::path& jobs_cache_file, const std::optional<std::string>& system) {
  Json result;
  store_of(jobs_cache_file).read([&](const Json& content) {
    if (system && content.is_object() && content.contains(*system)) result = content[*system];
    else result = content;
  });
  return result;
}

// Whatever the file held before is lost, jobs included; jobs_cache_file_setup is the one that
// preserves them.
void _create_jobs_cache_file(const fs::path& jobs_cache_file, const std::vector<std::string>& systems) {
  Json content = Json::object();
  for (const auto& name : systems) content[name] = Json::object();
  write_jobs_cache(jobs_cache_file, content);
}

void jobs_cache_file_setup(const fs::path& jobs_cache_file, const std::vector<std::string>& systems,
                           logs::Logger& log) {
  // Checking, setting aside and rewriting share one transaction, so no other user of the store can
  // change the file between these steps.
  store_of(jobs_cache_file).transact(
      [&](Json& content) {
        // Null alone does not prove that the file is missing: with StartEmpty, the store also
        // hands over null for a file it could not read. The look at the disk separates a first
        // start from a corrupted file.
        if (content.is_null() && !fs::exists(jobs_cache_file)) {
          log.warning(fmt::format("'{}' does not exist so we'll create the file.", jobs_cache_file.string()),
                      Json{{"file", jobs_cache_file.string()}});
          content = Json::object();
        } else if (!content.is_object()) {
          log.error(fmt::format("'{}' is corrupted. Unfortunately this means we will lose your current jobs' status.",
                                jobs_cache_file.string()),
                    Json{{"file", jobs_cache_file.string()}});
          // This has to come before the transaction ends, because its write puts the new cache
          // under the same name. A file that parses but holds, say, a list is kept in the same
          // way.
          keep_corrupt_file(jobs_cache_file, log);
          content = Json::object();
        }
        return reconcile(content, systems, jobs_cache_file, log);
      },
      nullptr, Unreadable::StartEmpty);
}

// --- a system's operations: forwarded to its job book ----------------------------

Json jobs_cache_record() {
  // Counts and minutes start as "" and not as 0, so code that reads them must expect text until a
  // value has been set.
  Json record = Json::object();
  record["state"] = "";
  record["submit_timestamp"] = "";
  record["running_timestamp"] = "";
  record["exec_host"] = Json::array();
  record["exec_vnode"] = Json::array();
  record["exec_vnode_types"] = Json::array();
  record["queue"] = "";
  record["node_type"] = "";
  record["node_count"] = "";
  record["walltime"] = "";
  record["minutes_running"] = "";
  record["minutes_left"] = "";
  // Unlike the empty keys around it, this counter starts at a usable value, 1.
  record["next_session_index"] = 1;
  record["plugins"] = Json::array();
  record["apps"] = Json::array();
  record["last_update"] = "";
  record["logged_status"] = false;
  record["parent"] = "";
  // The braces give an object because each element is a pair that begins with a string.
  record["remote_env"] = Json{{"log", ""}, {"warnings", Json::array()}};
  return record;
}

Json RemoteCommunicator::job_cache_structure() { return jobs_cache_record(); }

void RemoteCommunicator::update_jobs_cache_file(const std::string& job_id, const Json& job_info) {
  book_.submitted(job_id, job_info);
}

bool RemoteCommunicator::patch_job(const std::string& job_id, const Json& keys) { return book_.keys_set(job_id, keys); }

void RemoteCommunicator::remove_application_from_job_in_jobs_cache_file(const std::string& job_id, size_t app_index) {
  book_.application_removed(job_id, app_index);
}

void RemoteCommunicator::remove_job_from_jobs_cache_file(const std::string& raw_job_id) {
  // A list of one, so that a single removal takes the same path as many, jobs_left_cache included.
  remove_jobs_from_jobs_cache_file({raw_job_id});
}

void RemoteCommunicator::remove_jobs_from_jobs_cache_file(const std::vector<std::string>& raw_job_ids) {
  // The book finishes its transaction first; if that throws, jobs_left_cache is not called. It
  // receives the short IDs the book returns, not the raw ones passed in.
  jobs_left_cache(book_.removed(raw_job_ids));
}

Json RemoteCommunicator::retrieve_job_info_from_cache_file(const std::string& job_id) { return book_.record(job_id); }

// Goes to the file for its current state, so it can throw when the file is unusable;
// jobs_cache_info below answers from the book's memory instead.
Json RemoteCommunicator::jobs_cache_part() { return book_.part(); }

Json RemoteCommunicator::jobs_cache_info() const { return book_.memory(); }

}  // namespace vantrel::comms
