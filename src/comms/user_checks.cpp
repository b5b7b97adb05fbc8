// The remote environment check before any launch, and the clean-up of a
// login-node job's applications.
#include <fmt/format.h>

#include "comms/remote_communicator.h"
#include "host/utilities.h"
#include "logs/logger.h"
#include "platform/shell_words.h"
#include "platform/text.h"

namespace vantrel::comms {

namespace {

// The warning a check script reports: the text after `"ERROR" : ` up to the
// next "}", without a leading "Warning: ".
std::string check_warning(const std::string& output) {
  // The output {"ERROR" : Warning: quota low} gives "quota low". Output without the marker is
  // returned whole, trimmed, so a warning in another form still reaches the user.
  const std::string marker = "\"ERROR\" : ";
  size_t start = output.find(marker);
  if (start == std::string::npos) return platform::trim(output);
  start += marker.size();
  // With no closing brace, find gives npos, and substr then takes everything up to the end of the
  // output.
  std::string text = platform::trim(output.substr(start, output.find('}', start) - start));
  if (text.rfind("Warning: ", 0) == 0) text = text.substr(9);
  return text;
}

// Strings go in bare because dump() would put JSON quotes around them inside the command; other
// values use their JSON text, so the number 8 becomes "8".
std::vector<std::pair<std::string, std::string>> replacements_of(const Json& variables) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [key, value] : variables.items())
    pairs.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  return pairs;
}

}  // namespace

// Returns true when the variables are recent enough to reuse or were just read from the script;
// each other outcome returns false. The state lock is held only to read or store the cached
// values, not during the ssh command, so a slow host does not block threads that need that state.
bool RemoteCommunicator::run_user_checks_set_hpc_vars(const std::string& user, double s_recheck) {
  {
    std::lock_guard lock(state_mutex_);
    if (last_user_check_) {
      double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - *last_user_check_).count();
      // The age is never negative on a steady clock, so an `s_recheck` of 0 forces a new check.
      if (age < s_recheck) {
        log_.debug(fmt::format("Not running user checks since it ran {} seconds ago", static_cast<long>(age)),
                   Json{{"system", system_name_}, {"age_s", static_cast<long>(age)}});
        log_.info("HPC VARIABLES: " + hpc_variables_.dump(), Json{{"system", system_name_}});
        return true;
      }
    }
  }
  const Json dns = hpc_data_.value("dns", Json::array());
  if (dns.empty()) return false;
  // The index is held to the last entry: index 3 with two hosts picks host 1. The empty test above
  // must come first, or size() - 1 would wrap around.
  const std::string host = dns[std::min<size_t>(dns_index(), dns.size() - 1)].get<std::string>();
  const std::string script = hpc_data_.value("projects_home", "") + "/datools/utils/user_checks_json.sh";
  CommandOutcome result = exec_ssh_cmd(user, host, platform::shell_quote(script), "", hpc_data_);

  // A failure with no error text is the script's own verdict, explained on its standard output. A
  // failure with error text falls through to the end of the method.
  if (result.rc != 0 && result.err.empty()) {
    log_.error(
        "The user_checks.sh script returned a non zero exit status. Please address any outstanding "
        "environment issues and try again: " +
            result.out,
        Json{{"system", system_name_}, {"rc", result.rc}, {"output", result.out}});
    update_job_status("", "qsub_stderr", result.out);
    return false;
  }
  if (result.rc == 0 && !result.out.empty()) {
    // A warning counts as a failed check even with return code 0. It returns before the variables
    // are parsed, so the stored ones and their time stay as they were.
    if (result.out.find("WARNING") != std::string::npos) {
      std::string warning = check_warning(result.out);
      log_.warning(warning, Json{{"system", system_name_}});
      update_job_status("", "warning", warning);
      return false;
    }
    Json variables = parse_json(result.out);
    log_.info("HPC VARIABLES:" + variables.dump(), Json{{"system", system_name_}});
    std::lock_guard lock(state_mutex_);
    hpc_variables_ = variables;
    // An unreadable answer parses to an empty object; the time is not renewed for it, so it does
    // not start a new recheck period.
    if (variables.empty()) return false;
    last_user_check_ = std::chrono::steady_clock::now();
    return true;
  }
  // Reached when the command failed with error text, or succeeded but printed nothing.
  if (!result.err.empty()) {
    log_.warning("Unable to perform user environment check: " + result.err,
                 Json{{"system", system_name_}, {"error_output", result.err}});
    return false;
  }
  return false;
}

// Works from the job's cached record, so it must run before that record is removed. Each
// application is handled by itself: one that lacks a usable login node or stop command is logged
// and skipped, and the rest still stop.
void RemoteCommunicator::kill_all_processes_for_remote_applications(const std::string& user, const Json& hpc,
                                                                   const std::string& job_id) {
  Json record = retrieve_job_info_from_cache_file(job_id);
  if (record.empty()) {
    log_.warning("remote processes not stopped: job not cached", Json{{"job_id", job_id}, {"system", system_name_}});
    return;
  }
  // Stop commands may hold placeholders filled from these variables. The result is not tested, so
  // the applications are still tried when the check fails.
  if (hpc_variables().empty()) run_user_checks_set_hpc_vars(user, 0);
  for (const Json& app : record.value("apps", Json::array())) {
    if (!app.is_object()) continue;
    // The type is tested first because value() with a string default throws when the stored value
    // has another type.
    const std::string name = app.value("name", Json("")).is_string() ? app.value("name", "") : "";
    if (!app.contains("login_node")) {
      log_.warning(fmt::format("Could not kill remote processes for job '{}' on '{}' because login node could "
                               "not be found in jobs cache.",
                               job_id, system_name_),
                   Json{{"job_id", job_id}, {"system", system_name_}, {"name", name}});
      continue;
    }
    if (!app["login_node"].is_string()) {
      // A hand-edited or damaged record: the other applications still stop.
      log_.warning(fmt::format("Could not kill remote processes of {} for job '{}': its login node {} is not a "
                               "host name.",
                               name, job_id, app["login_node"].dump()),
                   Json{{"job_id", job_id}, {"system", system_name_}, {"name", name}});
      continue;
    }
    const std::string node = app["login_node"].get<std::string>();
    log_.info(fmt::format("Attempting to kill all {} processes on {} for {}.", name, node, job_id),
              Json{{"job_id", job_id}, {"system", system_name_}, {"name", name}, {"node", node}});
    const std::string stop = app.value("stop", Json("")).is_string() ? app.value("stop", "") : "";
    if (stop.empty()) {
      log_.warning(fmt::format("No stop command found for {}.", name), Json{{"job_id", job_id}, {"name", name}});
      continue;
    }
    // The stop command names the instance it stops through $RANDOM16.
    Json variables = hpc_variables();
    // `variables` is a fresh copy for each application, so one instance's value cannot carry over
    // into the next one's stop command.
    if (app.contains("RANDOM16")) variables["$RANDOM16"] = app["RANDOM16"];
    std::string command = host::placeholder_substitution(stop, replacements_of(variables));
    // Each quoting layer is used up by one reader: the inner one keeps the job id a single
    // argument, the next makes the whole command the one word that bash takes after -c. A stop
    // text of "halt" and job 42 thus run halt with the argument 42, in a login shell.
    std::string remote = "bash -c -l " + platform::shell_quote(command + " " + platform::shell_quote(job_id));
    // The outer quoting is removed when the text is split into words for /bin/sh. The outcome is
    // not examined here, so a failed stop does not end the loop.
    exec_ssh_cmd(user, node, platform::shell_quote(remote), job_id, hpc,
                 comms::RemoteCall{.force_node = true, .retry = false, .posix_shell = true});
  }
}

}  // namespace vantrel::comms
