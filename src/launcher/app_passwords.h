#pragma once
// The generated passwords of one system's applications, kept in the
// owner-only secret store so that they outlive a restart of Vantrel.
#include <set>
#include <string>
#include <vector>

#include "comms/remote_communicator.h"
#include "launcher/app_secrets.h"

namespace vantrel::launcher {

class AppPasswords {
 public:
  AppPasswords(comms::RemoteCommunicator& channel, const std::filesystem::path& store_file)
      : channel_(channel), secrets_(store_file) {}

  // The generated password of an application (named `name`, at app_index
  // of the job), as its last start stored it; "" when it has none.
  std::string stored(const std::string& job_id, size_t app_index, const std::string& name) const;
  // An application was (re)started with `password`: it replaces the one of
  // an earlier start ("" drops it). A store that cannot be written is
  // logged; the launch goes on.
  void store(const std::string& job_id, size_t app_index, const std::string& name, const std::string& password);
  // A stopped application's password goes.
  void forget(const std::string& job_id, size_t app_index);
  // The passwords of jobs that left the jobs cache go.
  void forget_jobs(const std::vector<std::string>& job_ids);
  // Only the passwords of the cached jobs stay.
  void keep_only_jobs(const std::set<std::string>& job_ids);

 private:
  comms::RemoteCommunicator& channel_;
  AppSecretStore secrets_;  // Has its own lock
};

}  // namespace vantrel::launcher
