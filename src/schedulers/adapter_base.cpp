/*
 * Carries out the work that the scheduler adapters share, by running commands on a cluster's login
 * host through one RemoteCommunicator. Ordinary commands go through run, while submissions go
 * through run_submission, which moves to another host only when the last one was not reached. The
 * jobs cache ties the rest together: purge compares it with the scheduler's current listing, drops
 * what has vanished and passes each such job to delete_job, which decides whether a cancel is
 * still needed. launch_file_setup puts a job script on the login host and makes it executable.
 */
#include "schedulers/adapter_base.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "comms/jobs_cache.h"
#include "comms/remote_communicator.h"
#include "logs/logger.h"
#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers {

namespace fs = std::filesystem;

AdapterBase::AdapterBase(comms::RemoteCommunicator& channel, const SchedulerSettings& settings,
                         const StateTable& job_states, std::string listing_tool)
    : channel_(channel),
      settings_(settings),
      system_name_(channel.system_name()),
      hpc_data_(channel.hpc_data()),
      log_(channel.log()),
      job_states_(job_states),
      listing_tool_(std::move(listing_tool)) {}

std::string AdapterBase::login_host() const {
  const Json dns = hpc_data_.value("dns", Json::array());
  // The size test guards the index: with two entries, index 1 gives the second name and index 2
  // gives the empty answer. An entry that is not text is treated the same way.
  if (!dns.is_array() || dns.size() <= static_cast<size_t>(dns_index_) || !dns[dns_index_].is_string()) return "";
  return dns[dns_index_].get<std::string>();
}

comms::RemoteCommunicator& AdapterBase::channel() { return channel_; }

std::string AdapterBase::state_name(const std::string& code) const {
  // A code missing from the table is an expected case, so it gets a fixed name and no exception.
  auto it = job_states_.find(code);
  return it == job_states_.end() ? "Unknown State" : it->second;
}

comms::CommandOutcome AdapterBase::run(const std::string& user, const std::string& args, const std::string& job_id) {
  return channel_.exec_ssh_cmd(user, login_host(), args, job_id, hpc_data_);
}

namespace {

// ssh's own words when it never reached the host: nothing ran there.
bool never_reached_host(const comms::CommandOutcome& result) {
  // ssh exits with 255 for its own errors, but a connection lost halfway or a remote command can
  // give 255 as well. The message has to confirm that no connection was made.
  if (result.rc != 255) return false;
  for (const char* words : {"Could not resolve hostname", "Connection refused", "No route to host",
                            "Network is unreachable"})
    if (result.err.find(words) != std::string::npos) return true;
  return false;
}

}  // namespace

comms::CommandOutcome AdapterBase::run_submission(const std::string& user, const std::string& args) {
  const Json dns = hpc_data_.value("dns", Json::array());
  // At least one attempt is made even without a host list, and at most three: no entries give 1,
  // two give 2, five give 3.
  const size_t hosts = std::clamp<size_t>(dns.is_array() ? dns.size() : 0, 1, 3);
  std::string host = login_host();
  comms::CommandOutcome result;
  for (size_t attempt = 0; attempt < hosts; ++attempt) {
    // Retrying is switched off in the channel because a submission sent twice could queue the job
    // twice; this loop alone decides when another attempt is harmless.
    result = channel_.exec_ssh_cmd(user, host, args, "", hpc_data_, comms::RemoteCall{.retry = false});
    // Any other failure is returned as it is, since the scheduler may already have accepted the
    // job.
    if (result.rc == 0 || !never_reached_host(result)) return result;
    // The count is tested first. Without a list hosts is 1, so dns is not indexed at all.
    if (attempt + 1 >= hosts || !dns[attempt + 1].is_string()) break;
    host = dns[attempt + 1].get<std::string>();
  }
  return result;
}

Submission AdapterBase::no_job_id_in(const comms::CommandOutcome& result, const std::string& tool) {
  // The same shortened text goes into the log and into the message returned to the caller.
  const std::string shown = shown_output(result.out);
  const std::string message = fmt::format("{} answered without a job ID: '{}'", tool, shown);
  log_.critical(message, Json{{"system", system_name_}, {"tool", tool}, {"output", shown}});
  return {"", message, Json()};
}

Json AdapterBase::fresh_record() const { return comms::RemoteCommunicator::job_cache_structure(); }

AdapterBase::CachedJobs AdapterBase::cached_jobs() {
  // This is a local copy, so the loop can move the records out of it instead of copying each one.
  Json part = channel_.jobs_cache_part();
  CachedJobs jobs;
  jobs.reserve(part.size());
  for (auto& [id, record] : part.items()) jobs.emplace(id, std::move(record));
  return jobs;
}

// The listing must be complete, because absence from it is the only evidence used: with 12, 13 and
// HN7 cached and 13 listed, only 12 is purged. Ids containing "HN" are left out of the comparison;
// delete_job ends those by killing processes and not through cancel.
void AdapterBase::purge(const std::string& user, const CachedJobs& cached, const std::set<std::string>& listed) {
  std::vector<std::string> gone;
  for (const auto& [job_id, record] : cached)
    if (!listed.contains(job_id) && job_id.find("HN") == std::string::npos) gone.push_back(job_id);
  if (gone.empty()) return;
  // Sorting gives the removals and their log lines a fixed order, whatever order the cache map
  // has.
  std::sort(gone.begin(), gone.end());
  // The records go before delete_job is called, so that it finds none and returns without a
  // cancel.
  channel_.remove_jobs_from_jobs_cache_file(gone);
  for (const std::string& job_id : gone) {
    const Json fields{{"job_id", job_id}, {"system", system_name_}, {"tool", listing_tool_}};
    log_.info(
        fmt::format("Purging '{}' from '{}' since it no longer shows in {}.", job_id, system_name_, listing_tool_),
        fields);
    log_.warning("Calling delete_job just to make sure nothing is orphaned -- should be a noop", fields);
    delete_job(user, job_id);
  }
}

// With this answer only an empty record lets delete_job skip the cancel; a record with any content
// leads to one.
bool AdapterBase::counts_as_gone(const Json&) const { return false; }

// Nothing is returned only when the user is empty. True means the request was handled, not that
// the job has ended, since a failed cancel also answers true.
std::optional<bool> AdapterBase::delete_job(const std::string& user, const std::string& job_id) {
  if (user.empty()) {
    log_.error("job not deleted: no user", Json{{"job_id", job_id}, {"system", system_name_}});
    return std::nullopt;
  }
  if (job_id.find("HN") != std::string::npos) {
    try {
      // An exception here is logged and goes no further, so the cache record is removed even when
      // the killing failed.
      channel_.kill_all_processes_for_remote_applications(user, hpc_data_, job_id);
    } catch (const std::exception& e) {
      log_.error(fmt::format("Killing application procs for '{}' may have failed: {}", job_id, e.what()),
                 Json{{"job_id", job_id}, {"system", system_name_}, {"error", e.what()}});
    }
    channel_.remove_job_from_jobs_cache_file(job_id);
    return true;
  }
  Json record = channel_.retrieve_job_info_from_cache_file(job_id);
  if (record.empty() || counts_as_gone(record)) {
    channel_.remove_job_from_jobs_cache_file(job_id);
    return true;
  }
  // After a failed cancel the record stays in the cache, so a later call can find the job and try
  // again.
  if (cancel(user, job_id)) channel_.remove_job_from_jobs_cache_file(job_id);
  return true;
}

std::map<std::string, ExecNodes> Scheduler::exec_nodes_of(const std::string& user,
                                                          const std::vector<std::string>& job_ids,
                                                          const JobListing& listing) {
  std::map<std::string, ExecNodes> nodes;
  for (const std::string& job_id : job_ids) {
    auto shown = listing.nodes.find(job_id);
    // Nodes already in the listing save a query; the scheduler is asked only about jobs the
    // listing lacks. Each requested id gets an entry.
    nodes[job_id] = shown != listing.nodes.end() ? shown->second : get_exec_host_and_exec_vnode(user, job_id);
  }
  return nodes;
}

void launch_file_setup(AdapterBase& adapter, const std::string& user, const std::string& launch_file,
                       const std::vector<std::string>& content) {
  std::string text;
  // The parts are joined without separators, so each must bring its own line breaks.
  for (const auto& part : content) text += part;
  std::string pattern = (fs::temp_directory_path() / "vantrel-launch-XXXXXX").string();
  // mkstemp replaces the six X characters in place, so from here on pattern holds the real file
  // name, which the copy and the removal below use.
  int fd = mkstemp(pattern.data());  // owner-only, a name nobody else can take
  if (fd < 0) {
    adapter.log().error(
        "job script not written: no temporary file",
        Json{{"launch_file", launch_file}, {"system", adapter.system_name()}, {"error", std::strerror(errno)}});
  } else {
    for (size_t written = 0; written < text.size();) {
      // write may take fewer bytes than offered. If 4096 of 10000 are taken, the next turn
      // continues at byte 4096.
      ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::close(fd);
    adapter.channel().exec_scp_cmd(user, adapter.login_host(), pattern, launch_file, true, "", adapter.hpc_data());
    std::error_code ignored;
    // The local file is only a staging copy, so a failure to remove it is ignored.
    fs::remove(pattern, ignored);
  }
  // mkstemp creates its file without execute permission, so the script's mode is set on the host
  // after the copy.
  adapter.channel().exec_ssh_cmd(user, adapter.login_host(), login_shell_command("chmod +x " + launch_file), "",
                                 adapter.hpc_data());
}

}  // namespace vantrel::schedulers
