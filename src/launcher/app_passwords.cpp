/*
 * Ties the secret store to one system's channel: each call adds the channel's system name and
 * passes the work on. Storing and forgetting return nothing to the caller; a store error ends as a
 * warning in the channel's log, so the caller carries on even when the file could not be changed.
 */
#include "launcher/app_passwords.h"

#include "comms/job_status.h"
#include "logs/logger.h"

namespace vantrel::launcher {

using platform::Json;

// Shortens the job ID just as store and forget do, so that all three reach the same entry.
std::string AppPasswords::stored(const std::string& job_id, size_t app_index, const std::string& name) const {
  return secrets_.password(channel_.system_name(), comms::short_job_id(job_id), app_index, name);
}

void AppPasswords::store(const std::string& job_id, size_t app_index, const std::string& name,
                         const std::string& password) {
  const std::string id = comms::short_job_id(job_id);
  const std::string& system = channel_.system_name();
  // An empty password erases the entry of an earlier start, instead of leaving that start's
  // password to be handed out.
  auto error = password.empty() ? secrets_.forget_application(system, id, app_index)
                                : secrets_.remember(system, id, app_index, name, password);
  // The error names the file, never the password.
  if (error)
    channel_.log().warning("application password not kept",
                           Json{{"job_id", id}, {"system", system}, {"application", name}, {"error", *error}});
}

void AppPasswords::forget(const std::string& job_id, size_t app_index) {
  if (auto error = secrets_.forget_application(channel_.system_name(), comms::short_job_id(job_id), app_index))
    channel_.log().warning("stopped application password not dropped",
                           Json{{"job_id", job_id}, {"system", channel_.system_name()}, {"error", *error}});
}

void AppPasswords::forget_jobs(const std::vector<std::string>& job_ids) {
  if (auto error = secrets_.forget_jobs(channel_.system_name(), job_ids))
    channel_.log().warning("ended jobs' passwords not dropped",
                           Json{{"job_ids", job_ids}, {"system", channel_.system_name()}, {"error", *error}});
}

// With nothing to drop, the store is not rewritten and no warning is logged.
void AppPasswords::keep_only_jobs(const std::set<std::string>& job_ids) {
  if (auto error = secrets_.keep_only_jobs(channel_.system_name(), job_ids))
    channel_.log().warning("stored passwords not tidied", Json{{"system", channel_.system_name()}, {"error", *error}});
}

}  // namespace vantrel::launcher
