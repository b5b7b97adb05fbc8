/*
 * Builds the command lines and the job script text for a PBS system; nothing is run here and no
 * state is kept. For a submission, wall_time, selection, account_option and default_queue each
 * work out one piece, and qsub_command joins such pieces into one line. Users, accounts, queues
 * and job IDs pass through quote_word, while program paths and ready-made options go in as given
 * and must already suit the shell.
 */
#include "schedulers/pbs_commands.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/text.h"
#include "schedulers/scheduler.h"
#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers::pbs {

namespace {

// The job's own shell expands this, not the C++ code. With PBS_JOBID "96.pbs01" the cut keeps
// "96", so the file is 96.txt, named by the short ID the qstat parsers also use.
const std::string kEnvFile = "$HOME/.Vantrel/env/$(echo $PBS_JOBID | cut -d'.' -f1).txt";

bool more_than_one(const std::string& num_nodes) {
  char* end = nullptr;
  const double n = std::strtod(num_nodes.c_str(), &end);
  return end != num_nodes.c_str() && n > 1;
}

}  // namespace

// The sleep is five seconds shorter than the walltime, so the script gets past it before PBS ends
// the job: "2" gives "2:00:00" and 7195.
std::optional<WallTime> wall_time(const std::string& hours) {
  if (platform::trim(hours) == "0.5") return WallTime{"00:30:00", 1795};
  std::optional<long> h = whole_number(hours);
  if (!h || *h < 0) return std::nullopt;
  return WallTime{fmt::format("{}:00:00", *h), *h * 3600 - 5};
}

bool is_cray_job(const Json& hpc_data, const std::string& node_type) {
  const Json cray = hpc_data.value("cray", Json(0));
  if (!cray.is_number()) return false;
  return cray == 1 || (cray == 2 && node_type != "gpu");
}

std::string gateway_selection(const std::string& node_type, const std::string& num_nodes) {
  const std::string count = quote_word(num_nodes);
  if (node_type == "cpu" || node_type == "gpu" || node_type == "bigmem") return "select=" + count;
  return "select=" + count + ":type=" + quote_word(node_type);
}

std::optional<std::string> selection(const std::string& batch_opts, const std::string& num_nodes) {
  if (batch_opts.find("${num_nodes}") == std::string::npos) return std::nullopt;
  return replace_all(batch_opts, "${num_nodes}", quote_word(num_nodes));
}

std::vector<std::string> job_script(const ScriptOptions& o) {
  std::vector<std::string> lines = {"#!/bin/bash -l", "export SHELL=bash", ". " + o.bashrc_path,
                                    "rm -f " + o.launch_file};
  if (!o.cray) {
    // The environment file exists only while the job sleeps; its removal has to follow the sleep
    // on the same line.
    lines.push_back(fmt::format("env | grep PBS > {0}; sleep {1}; rm -f {0}", kEnvFile, o.sleep_seconds));
    return lines;
  }
  // The first write to the environment file uses > and starts it afresh, so the >> lines must stay
  // below it. PBS_NODES joins the node file's hosts with colons: lines a, a, b give "a:b".
  lines.insert(lines.end(), {
      "$PROJECTS_HOME/datools/utils/start-vantrel-connect.sh &",
      "module load ccm",
      "env | grep 'PBS\\|BC_\\|WORKDIR\\|PROJECTS_' | grep -v PATH >  " + kEnvFile,
      "echo SLURM_JOB_ID=$(env |grep PBS_JOBID | cut -d'=' -f2) >> " + kEnvFile,
      "if [ \"$(grep batch $PBS_NODEFILE | wc -l )\" != \"0\" ]; then",
      "  ccmrun  sleep 0",
      "fi",
      "PBS_NODES=$(echo $(echo $(cat $PBS_NODEFILE | uniq ))| tr ' ' ':' )",
      "echo PBS_NODES=$PBS_NODES >> " + kEnvFile,
      "",
  });
  // Starts at 1 because the last sleeper runs in the foreground and keeps the script alive: three
  // nodes give two background sleepers and one that is waited for.
  for (long i = 1; i < o.num_nodes; ++i) lines.push_back(fmt::format("ccmrun  sleep {} &", o.sleep_seconds));
  lines.push_back(fmt::format("ccmrun  sleep {}", o.sleep_seconds));
  return lines;
}

QueueChoice default_queue(const std::optional<std::string>& requested, const std::string& num_nodes,
                          const std::string& node_type, const std::string& login_host,
                          const std::string& system_name, const SchedulerSettings& settings) {
  QueueChoice choice;
  if (more_than_one(num_nodes) && contains_any(login_host, settings.standard_queue_host_markers))
    choice.queue = "standard";
  else if (contains_any(platform::to_lower(system_name), settings.standard_queue_system_markers))
    choice.queue = "standard";
  else
    choice.queue = "HIE";
  // Runs after the "standard" rules so that a GPU host match overrides them. It also rules out the
  // smart check, which needs the queue to be "HIE" still and the request to say "default"
  // literally.
  if (node_type == "gpu" && contains_any(login_host, {settings.gpu_queue_host_marker})) choice.queue = "gpu";
  choice.smart_check = requested && *requested == "default" && choice.queue == "HIE";
  return choice;
}

std::string qsub_command(const QsubOptions& o) {
  std::string command = o.qsub + " -v Vantrel=TRUE -o $HOME/.Vantrel/logs -e $HOME/.Vantrel/logs";
  // Empty parts are dropped, so an option that does not apply leaves no trace. The launch file
  // stays last because qsub expects its options before the script.
  for (const std::string& part : {o.account_option, std::string("-N Vantrel"), "-q " + quote_word(o.queue),
                                  o.srd_option, o.ccm_option, o.selection, "-l walltime=" + o.walltime, o.launch_file})
    if (!part.empty()) command += " " + part;
  return command;
}

std::string account_option(const std::string& account, const Json& hpc_data) {
  const Json subproject = hpc_data.value("subproject", Json::object());
  bool required = subproject.is_object() && subproject.value("required", Json(false)) == true;
  if (account.empty() || !required) return "";
  return "-A " + quote_word(account);
}

std::string qstat_listing_command(const std::string& qstat, const std::string& user, bool gateway) {
  if (gateway) return qstat + " -u " + quote_word(user);
  // The ordinary listing drops its five heading lines. pipefail keeps a
  // failed qstat a failure: an empty listing that looks successful would
  // purge every cached job.
  return "set -o pipefail; " + qstat + " -u " + quote_word(user) + " | tail -n +6";
}

std::string qstat_full_command(const std::string& qstat, const std::string& job_id) {
  return qstat_full_command(qstat, std::vector<std::string>{job_id});
}

// Needs at least one ID: without any, qstat -f reports on all jobs instead of none.
std::string qstat_full_command(const std::string& qstat, const std::vector<std::string>& job_ids) {
  std::string command = qstat + " -f ";
  for (const std::string& job_id : job_ids) command += quote_word(job_id) + " ";
  return command;
}

std::string qdel_command(const std::string& qdel, const std::string& job_id) {
  return qdel + " " + quote_word(job_id) + " ";
}

std::string etc_hosts_command(const std::string& projects_home) {
  return "cat " + projects_home + "/datools/utils/etc-hosts";
}

// accept-new takes the key of a host not met before without a prompt, which nobody could answer
// here, but still refuses a changed key. The identity path is relative, so the command depends on
// its working directory.
std::string node_hosts_command(const std::string& first_exec_host) {
  return "ssh -o StrictHostKeyChecking=accept-new -i .ssh/Vantrel " + quote_word(first_exec_host) +
         " cat /etc/hosts";
}

}  // namespace vantrel::schedulers::pbs
