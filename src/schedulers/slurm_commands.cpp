/*
 * Builds the texts of the Slurm commands and of the job script from their arguments alone; nothing
 * is run here. Values such as user, account, job ID and node names pass through quote_word, while
 * command paths, batch options and the launch file go in as shell text, so that "$HOME" and "~"
 * still expand in the bash that runs them. The squeue column format also belongs here and has to
 * agree with parse_squeue.
 */
#include "schedulers/slurm_commands.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers::slurm {

std::optional<WallTime> wall_time(const std::string& hours) {
  std::optional<long> h = whole_number(hours);
  if (!h || *h < 0) return std::nullopt;
  // "2" gives the wall time "2:00:00" and a sleep of 2 * 3600 - 5 = 7195 seconds.
  return WallTime{fmt::format("{}:00:00", *h), *h * 3600 - 5};
}

std::vector<std::string> job_script(const ScriptOptions& o) {
  const std::string env_file = "$HOME/.Vantrel/env/$(echo $SLURM_JOB_ID | cut -d'.' -f1).txt";
  // The order matters. "set +e" keeps a failing step from ending the script, and with it the
  // allocation, before the final sleep. The launch file can be removed at once because sbatch has
  // already taken its own copy. The first write to the environment file uses ">" and starts it
  // afresh; the later lines must append.
  std::vector<std::string> lines = {
      "#!/bin/bash -l",
      "export SHELL=bash",
      "set +e",
      ". " + o.bashrc_path,
      "rm -f " + o.launch_file,
      "env | grep SLURM > $HOME/.Vantrel/env/$(echo $SLURM_JOB_ID).txt",
      "echo PBS_JOBID=$(env |grep SLURM_JOB_ID | cut -d'=' -f2) >> " + env_file,
      "echo PBS_NODES=$(python3 " + o.projects_home + "/datools/utils/parse_slurm_nodelist.py \"$SLURM_NODELIST\") >> " +
          env_file,
  };
  if (o.job_cleanup) {
    lines.push_back("sleep 30");
    // The job script's own shell expands the variables inside the double quotes before ssh starts,
    // so $$ is the process ID of the job script and not of a shell on the other side.
    lines.push_back(
        "ssh localhost -o StrictHostKeyChecking=accept-new \"bash -c 'nohup "
        "$PROJECTS_HOME/datools/utils/job-cleanup.sh $$ $SLURM_JOB_ID 2>&1 >/dev/null &'\"");
  }
  lines.push_back(fmt::format("sleep {}", o.sleep_seconds));
  return lines;
}

std::string partition(const std::optional<std::string>& queue) {
  if (!queue || queue->empty() || *queue == "default") return "standard";
  return *queue;
}

std::optional<std::string> batch_options(const std::string& batch_opts, const std::string& num_nodes,
                                         const std::string& partition) {
  // Without a placeholder the requested node count or partition would silently have no effect, so
  // the options are refused.
  if (batch_opts.find("${num_nodes}") == std::string::npos || batch_opts.find("${partition}") == std::string::npos)
    return std::nullopt;
  // "-N ${num_nodes} -p ${partition}" with 2 and "standard" becomes "-N 2 -p standard".
  std::string options = replace_all(batch_opts, "${num_nodes}", quote_word(num_nodes));
  return replace_all(options, "${partition}", quote_word(partition));
}

std::string account_option(const std::string& account) {
  const std::string lower = platform::to_lower(account);
  // The comparison ignores case, so "N/A" and "None" also mean no account.
  if (account.empty() || lower == "n/a" || lower == "none" || lower == "no") return "";
  return "-A " + quote_word(account);
}

std::string sbatch_command(const std::string& sbatch, const std::string& batch_options,
                           const std::string& walltime, const std::string& account_option,
                           const std::string& launch_file) {
  std::string command = sbatch +
                        " -o $HOME/.Vantrel/logs/slurm-%j.out -e $HOME/.Vantrel/logs/slurm-%j.err -J Vantrel " +
                        batch_options + " -t " + walltime;
  if (!account_option.empty()) command += " " + account_option;
  // The script path comes last because sbatch takes whatever follows it as arguments of the
  // script. It is left unquoted so that its "~" expands.
  return command + " " + launch_file;
}

std::string squeue_command(const std::string& squeue, const std::string& user) {
  return squeue + " -u " + quote_word(user) + " -o " + quote_word(squeue_format());
}

// parse_squeue finds the fields by position, so a column added, moved or removed here needs a
// change there. The numbers are widths at which squeue cuts a value; list_jobs relies on the 8 for
// the job name.
std::string squeue_format() {
  // squeue's default columns with START_TIME before the reason, which may
  // hold blanks: the scheduler's own start estimate comes with the listing.
  return "%.18i %.9P %.8j %.8u %.2t %.10M %.6D %.20S %R";
}

std::string scontrol_command(const std::string& scontrol, const std::string& job_id) {
  return scontrol + " show job " + quote_word(job_id);
}

std::string scontrol_nodes_command(const std::string& scontrol, const std::vector<std::string>& nodes) {
  std::string list;
  for (const auto& node : nodes) list += (list.empty() ? "" : ",") + node;
  return scontrol + " show node " + quote_word(list);
}

std::string scancel_command(const std::string& scancel, const std::string& job_id) {
  return scancel + " " + quote_word(job_id);
}

}  // namespace vantrel::schedulers::slurm
