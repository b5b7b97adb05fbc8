/*
 * Keeps application passwords in one JSON file, nested as system, job ID, application index, then
 * name and password. The four changing methods pass a lambda to change_store, which locks, reads
 * the file, lets the lambda edit the content and writes it back if the lambda returns true.
 * password() takes the same lock, but only to read. Removals also prune the job and system objects
 * they empty.
 */
#include "launcher/app_secrets.h"

#include <functional>
#include <mutex>

#include "platform/json_file.h"
#include "platform/files.h"

namespace vantrel::launcher {
namespace {

using platform::Json;

// One file for every launcher of the process: one lock for it.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

// The file's content; an unreadable or damaged file reads as empty, so
// that the next write starts it afresh rather than failing every launch.
Json read_store(const std::filesystem::path& file) {
  auto text = platform::read_file(file);
  if (!text) return Json::object();
  auto parsed = platform::parse_json(*text);
  return parsed.ok() && parsed.value.is_object() ? parsed.value : Json::object();
}

std::optional<std::string> write_store(const std::filesystem::path& file, const Json& content) {
  // The folder has to exist before the file can be written in it, so its error ends the write.
  if (auto error = platform::make_private_folder(file.parent_path())) return error;
  return platform::write_file_atomically(file, content.dump(1), 0600);
}

// Runs `change` on the file's content under the lock and writes it back
// when it says so.
std::optional<std::string> change_store(const std::filesystem::path& file,
                                        const std::function<bool(Json&)>& change) {
  if (file.empty()) return std::nullopt;
  std::lock_guard lock(store_lock());
  // Read and write share one lock hold: with two separate ones, a change made in between would be
  // overwritten by older content.
  Json content = read_store(file);
  // No change means no write, and the caller sees the same empty result as after a successful one.
  if (!change(content)) return std::nullopt;
  return write_store(file, content);
}

bool erase_empty(Json& parent, const std::string& key) {
  if (parent.contains(key) && parent[key].is_object() && parent[key].empty()) {
    parent.erase(key);
    return true;
  }
  return false;
}

}  // namespace

std::string AppSecretStore::password(const std::string& system, const std::string& job_id, size_t app_index,
                                     const std::string& name) const {
  if (file_.empty()) return "";
  Json content;
  {
    std::lock_guard lock(store_lock());
    content = read_store(file_);
  }
  const Json entry = content.value(system, Json::object()).value(job_id, Json::object())
                         .value(std::to_string(app_index), Json::object());
  if (!entry.is_object() || entry.value("name", Json("")) != name) return "";
  const Json password = entry.value("password", Json(""));
  return password.is_string() ? password.get<std::string>() : "";
}

std::optional<std::string> AppSecretStore::remember(const std::string& system, const std::string& job_id,
                                                    size_t app_index, const std::string& name,
                                                    const std::string& password) {
  return change_store(file_, [&](Json& content) {
    // Indexing a missing key inserts null, so one test covers both a missing and a malformed
    // level, and either becomes an empty object.
    if (!content[system].is_object()) content[system] = Json::object();
    if (!content[system][job_id].is_object()) content[system][job_id] = Json::object();
    content[system][job_id][std::to_string(app_index)] = Json{{"name", name}, {"password", password}};
    return true;
  });
}

std::optional<std::string> AppSecretStore::forget_application(const std::string& system, const std::string& job_id,
                                                              size_t app_index) {
  return change_store(file_, [&](Json& content) {
    if (!content.contains(system) || !content[system].is_object()) return false;
    Json& jobs = content[system];
    if (!jobs.contains(job_id) || !jobs[job_id].is_object()) return false;
    if (jobs[job_id].erase(std::to_string(app_index)) == 0) return false;
    // Erasing the job's last application removes the job, and only then can the system have become
    // empty. With one job holding only index 0, forgetting it removes all three levels.
    if (erase_empty(jobs, job_id)) erase_empty(content, system);
    return true;
  });
}

std::optional<std::string> AppSecretStore::forget_jobs(const std::string& system,
                                                       const std::vector<std::string>& job_ids) {
  return change_store(file_, [&](Json& content) {
    if (!content.contains(system) || !content[system].is_object()) return false;
    bool changed = false;
    // The |= evaluates its right side each time, so every listed job is erased; a short-circuiting
    // || would stop erasing after the first hit.
    for (const std::string& job_id : job_ids) changed |= content[system].erase(job_id) > 0;
    erase_empty(content, system);
    return changed;
  });
}

std::optional<std::string> AppSecretStore::keep_only_jobs(const std::string& system,
                                                          const std::set<std::string>& job_ids) {
  return change_store(file_, [&](Json& content) {
    if (!content.contains(system) || !content[system].is_object()) return false;
    Json kept = Json::object();
    for (auto& [job_id, entry] : content[system].items())
      if (job_ids.contains(job_id)) kept[job_id] = entry;
    // `kept` is a subset of the stored jobs, so equal sizes mean that none was dropped.
    if (kept.size() == content[system].size()) return false;
    content[system] = std::move(kept);
    erase_empty(content, system);
    return true;
  });
}

}  // namespace vantrel::launcher
