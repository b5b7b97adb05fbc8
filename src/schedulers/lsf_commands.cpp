/*
 * Turns request values and system settings into the texts of the bsub, bjobs and bkill commands
 * and of the job script. Nothing is run here; callers pass the finished text to a login shell.
 * Wall time and slot figures are worked out first, because bsub_command and job_script take them
 * ready-made.
 */
#include "schedulers/lsf_commands.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers::lsf {

std::optional<WallTime> wall_time(const std::string& hours) {
  std::optional<long> h = whole_number(hours);
  // Zero passes, a negative figure does not. "2" gives 120 minutes, 7200 seconds and "2:00:00".
  if (!h || *h < 0) return std::nullopt;
  return WallTime{*h * 60, *h * 3600, hours + ":00:00"};
}

// Each match moves the input past itself, which ends the loop and lets the last count win.
std::optional<long> slots_per_node(const std::string& batch_opts) {
  static const RE2 kSlots(R"(\$\{num_nodes\}\*(\d+))");
  re2::StringPiece input(batch_opts);
  std::string digits;
  std::optional<long> last;
  while (RE2::FindAndConsume(&input, kSlots, &digits)) last = whole_number(digits);
  return last;
}

// The whole match goes, placeholder and asterisk included, so only the total remains.
std::string with_slot_total(const std::string& batch_opts, long total) {
  static const RE2 kSlots(R"(\$\{num_nodes\}\*\d+)");
  std::string options = batch_opts;
  RE2::GlobalReplace(&options, kSlots, std::to_string(total));
  return options;
}

std::optional<std::string> queue_for(const std::optional<std::string>& requested, const Json& hpc_data) {
  if (!requested || requested->empty()) return std::nullopt;
  // "default" on a system without an HIE queue is passed on as a literal queue name.
  if (*requested != "default") return requested;
  const Json queues = hpc_data.value("queues", Json::array());
  if (queues.is_array())
    for (const Json& queue : queues)
      if (queue.is_object() && queue.value("name", Json()) == "HIE") return "HIE";
  return requested;
}

// The script holds the allocation: it deletes its own file, saves the LSB_ variables under the
// job's ID, then sleeps for the full wall time.
std::vector<std::string> job_script(const ScriptOptions& o) {
  return {"#!/bin/bash -l",
          "export SHELL=bash",
          "set +e",
          ". " + o.bashrc_path,
          "rm -f " + o.launch_file,
          "env | grep LSB_ > $HOME/.Vantrel/env/$(echo $LSB_JOBID).txt",
          fmt::format("sleep {}", o.sleep_seconds)};
}

// The batch options stay unquoted because they are several words. LSF itself replaces %J with the
// job ID, and $HOME is left for the remote shell to expand.
std::string bsub_command(const BsubOptions& o) {
  std::string command = fmt::format("{} {} -W {}", o.bsub, o.batch_options, o.minutes);
  if (o.queue) command += " -q " + quote_word(*o.queue);
  if (!o.account.empty()) command += " -P " + quote_word(o.account);
  return command + " -J Vantrel -o $HOME/.Vantrel/logs/lsf-%J.out -e $HOME/.Vantrel/logs/lsf-%J.err " + o.launch_file;
}

std::string bjobs_listing_command(const std::string& bjobs, const std::string& user) {
  return bjobs + " -o \"jobid stat queue job_name time_left run_time\" -u " + quote_word(user) + " -json";
}

std::string bjobs_exec_host_command(const std::string& bjobs, const std::string& job_id) {
  return bjobs + " -o exec_host " + quote_word(job_id) + " -json";
}

std::string bjobs_exec_hosts_command(const std::string& bjobs, const std::vector<std::string>& job_ids) {
  std::string command = bjobs + " -o \"jobid exec_host\"";
  for (const auto& job_id : job_ids) command += " " + quote_word(job_id);
  return command + " -json";
}

std::string bkill_command(const std::string& bkill, const std::string& job_id) {
  return bkill + " " + quote_word(job_id) + " ";
}

}  // namespace vantrel::schedulers::lsf
