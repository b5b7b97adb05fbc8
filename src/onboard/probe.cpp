#include "onboard/probe.h"

#include <charconv>

#include "platform/shell_words.h"

namespace vantrel::onboard {

namespace {

constexpr size_t kMaxLines = 20000;
constexpr const char* kBegin = "vantrel-probe\t1";
constexpr const char* kEnd = "vantrel-probe-end";

// The scheduler queries: the name the answer is filed under, and the
// command, which runs only where its first word is found.
struct Query {
  const char* name;
  const char* command;
};
constexpr Query kQueries[] = {
    {"sinfo", "sinfo -h -o '%R|%f|%G|%l|%a'"},
    {"sacctmgr", "sacctmgr -nP show assoc user=\"$(id -un)\" format=account"},
    {"qstat-Q", "qstat -Q"},
    {"pbsnodes", "pbsnodes -a"},
    {"bqueues", "bqueues"},
};

}  // namespace

const std::vector<std::string>& probed_commands() {
  static const std::vector<std::string> kCommands = {
      "sbatch", "squeue",  "sinfo",           "sacctmgr", "qsub",        "qstat",    "qdel",     "pbsnodes",
      "bsub",   "bjobs",   "bkill",           "bqueues",  "python3",     "python",   "rsync",    "sha256sum",
      "jupyter-notebook",  "jupyter",         "Xtigervnc", "vncpasswd",  "openbox",  "xterm",    "websockify"};
  return kCommands;
}

std::string probe_script() {
  std::string script = "printf 'vantrel-probe\\t1\\n'\n"
                       "printf 'home\\t%s\\n' \"$HOME\"\n"
                       "printf 'user\\t%s\\n' \"$(id -un)\"\n"
                       "for c in";
  for (const auto& command : probed_commands()) script += " " + command;
  script +=
      "; do p=$(command -v \"$c\" 2>/dev/null) && printf 'command\\t%s\\t%s\\n' \"$c\" \"$p\"; done\n"
      // A scheduler command that hangs (a controller that does not answer)
      // must not hold the probe: each query has 20 seconds where timeout exists.
      "limit() { if command -v timeout >/dev/null 2>&1; then timeout 20 \"$@\"; else \"$@\"; fi; }\n"
      "query() { name=$1; shift; out=$(limit sh -c \"$1\" 2>&1 </dev/null); rc=$?;"
      " printf '%s\\n' \"$out\" | head -n 2000 | while IFS= read -r l; do printf 'query\\t%s\\t%s\\n' \"$name\" \"$l\"; done;"
      " printf 'status\\t%s\\t%s\\n' \"$name\" \"$rc\"; }\n";
  for (const Query& q : kQueries) {
    const std::string command = q.command;
    const std::string program = command.substr(0, command.find(' '));
    script += "command -v " + program + " >/dev/null 2>&1 && query " + q.name + " " + platform::shell_quote(command) + "\n";
  }
  script += "printf '%s\\n' '" + std::string(kEnd) + "'\n";
  return script;
}

const QueryAnswer& ProbeReport::query(const std::string& name) const {
  static const QueryAnswer kNotRun;
  auto it = queries.find(name);
  return it == queries.end() ? kNotRun : it->second;
}

namespace {

// "a\tb\tc" -> up to `count` fields; the last takes the rest of the line.
std::vector<std::string_view> fields(std::string_view line, size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  out.push_back(line);
  return out;
}

void read_line(std::string_view line, ProbeReport& report) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line == kEnd) {
    report.complete = true;
    return;
  }
  const auto f = fields(line, 3);
  if (f[0] == "home" && f.size() >= 2) report.home = std::string(line.substr(5));
  else if (f[0] == "user" && f.size() >= 2) report.user = std::string(line.substr(5));
  else if (f[0] == "command" && f.size() == 3 && !f[1].empty()) report.commands[std::string(f[1])] = std::string(f[2]);
  else if (f[0] == "query" && f.size() == 3) report.queries[std::string(f[1])].lines.emplace_back(f[2]);
  else if (f[0] == "status" && f.size() == 3) {
    int rc = 0;
    const auto [end, error] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), rc);
    report.queries[std::string(f[1])].rc = error == std::errc() && end == f[2].data() + f[2].size() && rc >= 0 ? rc : 255;
  }
}

}  // namespace

ProbeReport read_probe_output(std::string_view output) {
  ProbeReport report;
  // Whatever a login shell prints before the probe (a banner, a message of
  // the day) is not the probe's.
  const size_t begin = output.find(kBegin);
  if (begin == std::string_view::npos) return report;
  output.remove_prefix(begin);
  size_t lines = 0;
  while (!output.empty() && lines++ < kMaxLines && !report.complete) {
    const size_t newline = output.find('\n');
    read_line(output.substr(0, newline), report);
    if (newline == std::string_view::npos) break;
    output.remove_prefix(newline + 1);
  }
  // A query without its status line was cut off: it counts as failed.
  for (auto& [name, answer] : report.queries)
    if (answer.rc == -1) answer.rc = 255;
  return report;
}

}  // namespace vantrel::onboard
