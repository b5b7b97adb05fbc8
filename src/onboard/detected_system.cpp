/*
 * Turns a probe report into a scheduler choice with its queues, node types, accounts and missing
 * programs. detect_system tries Slurm, then LSF, then PBS, takes the first that qualifies and
 * passes the lines of its answers to that scheduler's readers. The readers skip lines they cannot
 * use, so odd output gives fewer results, not an exception. An error clears the scheduler's name
 * but leaves the other findings in place.
 */
#include "onboard/detected_system.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <sstream>

namespace vantrel::onboard {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline drops an empty last field; adding it back keeps column counts right, so "a|b|" gives
  // three parts. Empty text gives none.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

std::string first_word(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  return word;
}

// Also filters account names. The empty word taken from a blank line fails here, as does a name of
// 65 characters.
bool plain_queue_name(const std::string& name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; });
}

// The whole text must be a number: "", "30x", "-5" and a value too large for int all give -1,
// which callers treat as unreadable.
int to_int(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0 ? value : -1;
}

// The first entry of a name wins, so a partition that sinfo repeats for several groups of nodes is
// listed once, with the limit from its first line.
void add_queue(std::vector<DetectedQueue>& queues, DetectedQueue queue) {
  if (!plain_queue_name(queue.name)) return;
  for (auto& known : queues)
    if (known.name == queue.name) return;
  queues.push_back(std::move(queue));
}

bool mentions_gpu(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("gpu") != std::string::npos;
}

// The packaged applications' launch scripts and the programs each starts;
// "a|b" means either will do.
const std::map<std::string, std::vector<std::string>>& application_programs() {
  static const std::map<std::string, std::vector<std::string>> kPrograms = {
      {"vantrel-jupyter.sh", {"jupyter-notebook|jupyter", "python3|python"}},
      {"vantrel-desktop.sh", {"Xtigervnc", "vncpasswd", "openbox", "xterm", "websockify"}},
  };
  return kPrograms;
}

// Only the first alternative is reported: with neither jupyter-notebook nor jupyter found, the
// list gets "jupyter-notebook". A script that lacks nothing has no entry.
std::map<std::string, std::vector<std::string>> missing_programs(const ProbeReport& report) {
  std::map<std::string, std::vector<std::string>> missing;
  for (const auto& [script, programs] : application_programs())
    for (const auto& alternatives : programs) {
      const auto names = split(alternatives, '|');
      if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return report.has(n); }))
        missing[script].push_back(names.front());
    }
  return missing;
}

std::vector<std::string> slurm_accounts(const QueryAnswer& answer) {
  std::vector<std::string> accounts;
  // Covers a query that was not run (-1) as well as one that failed, whose lines may be error
  // text.
  if (answer.rc != 0) return accounts;
  for (const auto& line : answer.lines) {
    const std::string account = first_word(line);
    if (plain_queue_name(account) && std::find(accounts.begin(), accounts.end(), account) == accounts.end())
      accounts.push_back(account);
  }
  return accounts;
}

std::string first_line(const QueryAnswer& answer) {
  for (const auto& line : answer.lines)
    if (!line.empty()) return line;
  return "no output";
}

std::vector<NodeType> cpu_and_maybe_gpu(bool gpu, const std::string& cpu_opts, const std::string& gpu_opts) {
  std::vector<NodeType> types{{"cpu", cpu_opts}};
  if (gpu) types.push_back({"gpu", gpu_opts});
  return types;
}

}  // namespace

// Seconds are dropped: "1:00:00" gives 60 and "5:30" gives 5. With days, "7-00:00:00" gives 7 *
// 1440 = 10080.
int slurm_minutes(const std::string& text) {
  if (text.empty() || text == "infinite" || text == "UNLIMITED" || text == "n/a") return 0;
  int days = 0;
  std::string rest = text;
  if (const size_t dash = rest.find('-'); dash != std::string::npos) {
    days = to_int(rest.substr(0, dash));
    rest = rest.substr(dash + 1);
    if (days < 0) return 0;
  }
  const auto parts = split(rest, ':');
  std::vector<int> values;
  for (const auto& part : parts) {
    const int value = to_int(part);
    if (value < 0) return 0;
    values.push_back(value);
  }
  // "M", "M:S", "H:M:S"; with days, "D-H", "D-H:M", "D-H:M:S".
  long minutes = 0;
  // The dash is checked as well as days because it changes what the first value means: "0-12" is
  // 12 hours, 720 minutes, while "12" is 12 minutes.
  if (days > 0 || text.find('-') != std::string::npos) {
    // Nothing after the dash, as in "3-", leaves values empty, and values[0] below needs one.
    if (values.empty() || values.size() > 3) return 0;
    minutes = days * 1440L + values[0] * 60L + (values.size() > 1 ? values[1] : 0);
  } else if (values.size() == 1) {
    minutes = values[0];
  } else if (values.size() == 2) {
    minutes = values[0];
  } else if (values.size() == 3) {
    minutes = values[0] * 60L + values[1];
  } else {
    return 0;
  }
  // The cap keeps the result within int; a longer limit counts as no limit.
  return minutes > 1'000'000'000 ? 0 : static_cast<int>(minutes);
}

std::vector<DetectedQueue> slurm_partitions(const std::vector<std::string>& sinfo_lines) {
  std::vector<DetectedQueue> queues;
  for (const auto& line : sinfo_lines) {
    const auto f = split(line, '|');
    // The fields used are name, features, generic resources, time limit and state, in that order;
    // a line with fewer, such as an error message, is passed over.
    if (f.size() < 5) continue;
    DetectedQueue queue{f[0], slurm_minutes(f[3]), false};
    // The '*' must go before add_queue, which would refuse the name with it.
    if (!queue.name.empty() && queue.name.back() == '*') {
      queue.name.pop_back();
      queue.is_default = true;
    }
    if (f[4] != "up") continue;
    add_queue(queues, std::move(queue));
  }
  return queues;
}

// Looks at all partitions together and gives at most one GPU type. A node feature spelled exactly
// "gpu" takes precedence and selects with "-C gpu"; otherwise a generic resource that mentions a
// GPU in any letter case leads to "--gres=gpu:1".
std::vector<NodeType> slurm_node_types(const std::vector<std::string>& sinfo_lines) {
  bool gpu_feature = false, gpu_gres = false;
  for (const auto& line : sinfo_lines) {
    const auto f = split(line, '|');
    if (f.size() < 5) continue;
    for (const auto& feature : split(f[1], ','))
      if (feature == "gpu") gpu_feature = true;
    if (f[2] != "(null)" && mentions_gpu(f[2])) gpu_gres = true;
  }
  const std::string cpu = "-N ${num_nodes} -p ${partition}";
  return cpu_and_maybe_gpu(gpu_feature || gpu_gres, cpu, cpu + (gpu_feature ? " -C gpu" : " --gres=gpu:1"));
}

std::vector<DetectedQueue> pbs_queues(const std::vector<std::string>& qstat_q_lines) {
  std::vector<DetectedQueue> queues;
  for (const auto& line : qstat_q_lines) {
    const std::string name = first_word(line);
    // Skips the heading, the row of dashes under it and blank lines. The dash test is needed
    // because a row of dashes would pass as a plain queue name.
    if (name == "Queue" || name.empty() || name.front() == '-') continue;
    add_queue(queues, {name, 0, false});
  }
  return queues;
}

// One node with a positive count is enough: "resources_available.ngpus = 4" yields "4" after the
// '='. A count of 0 or an unreadable one moves on to the next line.
bool pbs_has_gpus(const std::vector<std::string>& pbsnodes_lines) {
  for (const auto& line : pbsnodes_lines) {
    const size_t key = line.find("resources_available.ngpus");
    if (key == std::string::npos) continue;
    const size_t equals = line.find('=', key);
    if (equals == std::string::npos) continue;
    const int count = to_int(first_word(line.substr(equals + 1)));
    if (count > 0) return true;
  }
  return false;
}

std::vector<DetectedQueue> lsf_queues(const std::vector<std::string>& bqueues_lines) {
  std::vector<DetectedQueue> queues;
  for (const auto& line : bqueues_lines) {
    const std::string name = first_word(line);
    if (name == "QUEUE_NAME" || name.empty()) continue;
    add_queue(queues, {name, 0, false});
  }
  return queues;
}

DetectedSystem detect_system(const ProbeReport& report, const std::string& host) {
  DetectedSystem system;
  system.missing_programs = missing_programs(report);
  const QueryAnswer& sinfo = report.query("sinfo");
  // Slurm needs a sinfo that succeeded, not just its commands, so a host where sinfo fails can
  // still be taken as LSF or PBS.
  if (report.has("sbatch") && report.has("squeue") && sinfo.rc == 0) {
    system.scheduler = "Slurm";
    system.queues = slurm_partitions(sinfo.lines);
    system.node_types = slurm_node_types(sinfo.lines);
    system.accounts = slurm_accounts(report.query("sacctmgr"));
    if (system.queues.empty()) system.error = fmt::format("Slurm on {} lists no partition that is up.", host);
  } else if (report.has("bsub") && report.has("bjobs")) {
    system.scheduler = "LSF";
    const QueryAnswer& bqueues = report.query("bqueues");
    if (bqueues.rc == 0) system.queues = lsf_queues(bqueues.lines);
    system.node_types = {{"cpu", "-n ${num_nodes}*1"}};
    if (system.queues.empty())
      system.error = bqueues.ran() ? fmt::format("LSF's bqueues on {} failed: {}", host, first_line(bqueues))
                                   : fmt::format("LSF on {} has no bqueues to list its queues.", host);
  } else if (report.has("qsub") && report.has("qstat")) {
    system.scheduler = "PBS";
    const QueryAnswer& qstat = report.query("qstat-Q");
    if (qstat.rc == 0) system.queues = pbs_queues(qstat.lines);
    const QueryAnswer& nodes = report.query("pbsnodes");
    system.node_types = cpu_and_maybe_gpu(nodes.rc == 0 && pbs_has_gpus(nodes.lines), "-l select=${num_nodes}",
                                          "-l select=${num_nodes}:ngpus=1");
    if (system.queues.empty()) system.error = fmt::format("PBS's qstat -Q on {} failed: {}", host, first_line(qstat));
  } else {
    system.error = fmt::format(
        "No batch scheduler answers on {}: a login shell there finds neither Slurm (sbatch, squeue, sinfo), "
        "PBS (qsub, qstat) nor LSF (bsub, bjobs).",
        host);
    // Adds sinfo's own message, since the general text alone would hide that Slurm is installed
    // but not answering.
    if (report.has("sbatch") && sinfo.ran())
      system.error += fmt::format(" Slurm's sinfo is there but failed: {}", first_line(sinfo));
  }
  if (!system.error.empty()) system.scheduler.clear();
  // The PBS and LSF readers mark no default, so their first listed queue becomes it; Slurm's does
  // when no name had a '*'. The empty check must come first, as front() needs an element.
  if (!system.queues.empty() &&
      std::none_of(system.queues.begin(), system.queues.end(), [](const DetectedQueue& q) { return q.is_default; }))
    system.queues.front().is_default = true;
  return system;
}

}  // namespace vantrel::onboard
