#include "schedulers/adapter_base.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "comms/jobs_cache.h"
#include "launcher/system_launcher.h"
#include "logs/logger.h"
#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers {

namespace fs = std::filesystem;

AdapterBase::AdapterBase(launcher::SystemLauncher& launcher, const launcher::LauncherContext& context,
                         const StateTable& job_states, std::string listing_tool)
    : launcher_(launcher),
      context_(context),
      settings_(context.scheduler_settings),
      system_name_(launcher.system_name()),
      hpc_data_(launcher.hpc_data()),
      log_(launcher.log()),
      job_states_(job_states),
      listing_tool_(std::move(listing_tool)) {}

std::string AdapterBase::login_host() const {
  const Json dns = hpc_data_.value("dns", Json::array());
  if (!dns.is_array() || dns.size() <= static_cast<size_t>(dns_index_) || !dns[dns_index_].is_string()) return "";
  return dns[dns_index_].get<std::string>();
}

comms::RemoteCommunicator& AdapterBase::channel() { return launcher_; }

std::string AdapterBase::state_name(const std::string& code) const {
  auto it = job_states_.find(code);
  return it == job_states_.end() ? "Unknown State" : it->second;
}

comms::CommandOutcome AdapterBase::run(const std::string& user, const std::string& args, const std::string& job_id) {
  return launcher_.exec_ssh_cmd(user, login_host(), args, job_id, hpc_data_);
}

Json AdapterBase::fresh_record() const { return comms::RemoteCommunicator::job_cache_structure(); }

std::set<std::string> AdapterBase::cached_job_ids() const {
  Json content = comms::retrieve_jobs_cache_file(context_.channel->jobs_cache_file);
  std::set<std::string> ids;
  if (!content.is_object() || !content.contains(system_name_) || !content[system_name_].is_object()) return ids;
  for (auto& [id, record] : content[system_name_].items()) ids.insert(id);
  return ids;
}

void AdapterBase::purge(const std::string& user, const std::set<std::string>& cached,
                        const std::set<std::string>& listed) {
  for (const std::string& job_id : cached) {
    if (listed.contains(job_id) || job_id.find("HN") != std::string::npos) continue;
    launcher_.remove_job_from_jobs_cache_file(job_id);
    log_.info(fmt::format("Purging '{}' from '{}' since it no longer shows in {}.", job_id, system_name_,
                          listing_tool_));
    log_.warning("Calling delete_job just to make sure nothing is orphaned -- should be a noop");
    delete_job(user, job_id);
  }
}

bool AdapterBase::counts_as_gone(const Json&) const { return false; }

std::optional<bool> AdapterBase::delete_job(const std::string& user, const std::string& job_id) {
  if (user.empty()) {
    log_.error(fmt::format("Cannot delete job '{}': no user is set for {}.", job_id, system_name_));
    return std::nullopt;
  }
  if (job_id.find("HN") != std::string::npos) {
    try {
      launcher_.kill_all_processes_for_remote_applications(user, hpc_data_, job_id);
    } catch (const std::exception& e) {
      log_.error(fmt::format("Killing application procs for '{}' may have failed: {}", job_id, e.what()));
    }
    launcher_.remove_job_from_jobs_cache_file(job_id);
    return true;
  }
  Json record = launcher_.retrieve_job_info_from_cache_file(job_id);
  if (record.empty() || counts_as_gone(record)) {
    launcher_.remove_job_from_jobs_cache_file(job_id);
    return true;
  }
  if (cancel(user, job_id)) launcher_.remove_job_from_jobs_cache_file(job_id);
  return true;
}

void launch_file_setup(AdapterBase& adapter, const std::string& user, const std::string& launch_file,
                       const std::vector<std::string>& content) {
  std::string text;
  for (const auto& part : content) text += part;
  std::string pattern = (fs::temp_directory_path() / "vantrel-launch-XXXXXX").string();
  int fd = mkstemp(pattern.data());  // owner-only, a name nobody else can take
  if (fd < 0) {
    adapter.log().error(fmt::format("Could not write the job script for {}: no temporary file", launch_file));
  } else {
    for (size_t written = 0; written < text.size();) {
      ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::close(fd);
    adapter.channel().exec_scp_cmd(user, adapter.login_host(), pattern, launch_file, true, "", adapter.hpc_data());
    std::error_code ignored;
    fs::remove(pattern, ignored);
  }
  adapter.channel().exec_ssh_cmd(user, adapter.login_host(), login_shell_command("chmod +x " + launch_file), "",
                                 adapter.hpc_data());
}

}  // namespace vantrel::schedulers
