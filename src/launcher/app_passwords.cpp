#include "launcher/app_passwords.h"

#include <fmt/format.h>

#include "comms/job_status.h"
#include "logs/logger.h"

namespace vantrel::launcher {

std::string AppPasswords::stored(const std::string& job_id, size_t app_index, const std::string& name) const {
  return secrets_.password(channel_.system_name(), comms::short_job_id(job_id), app_index, name);
}

void AppPasswords::store(const std::string& job_id, size_t app_index, const std::string& name,
                         const std::string& password) {
  const std::string id = comms::short_job_id(job_id);
  const std::string& system = channel_.system_name();
  auto error = password.empty() ? secrets_.forget_application(system, id, app_index)
                                : secrets_.remember(system, id, app_index, name, password);
  // The error names the file, never the password.
  if (error)
    channel_.log().warning(fmt::format("Could not keep the password of '{}' (job {}): {}. After a restart of "
                                       "Vantrel, Reconnect will start it again.", name, id, *error));
}

void AppPasswords::forget(const std::string& job_id, size_t app_index) {
  if (auto error = secrets_.forget_application(channel_.system_name(), comms::short_job_id(job_id), app_index))
    channel_.log().warning("Could not drop a stopped application's stored password: " + *error);
}

void AppPasswords::forget_jobs(const std::vector<std::string>& job_ids) {
  if (auto error = secrets_.forget_jobs(channel_.system_name(), job_ids))
    channel_.log().warning("Could not drop the stored application passwords of jobs that ended: " + *error);
}

void AppPasswords::keep_only_jobs(const std::set<std::string>& job_ids) {
  if (auto error = secrets_.keep_only_jobs(channel_.system_name(), job_ids))
    channel_.log().warning("Could not tidy the stored application passwords: " + *error);
}

}  // namespace vantrel::launcher
