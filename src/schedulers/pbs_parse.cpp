/*
 * Turns the text printed by qsub and qstat into job IDs, listing rows and node lists.
 * parse_qstat_u reads one job per line, while parse_qstat_f_records cuts a longer answer into one
 * text per job and hands each to parse_qstat_f, which rejoins folded values through cat_text. Both
 * shorten job IDs at the first dot, so their results can be matched by ID. cray_vnode_names and
 * addresses_of work on name lists and rewrite them for hosts that go by another name.
 */
#include "schedulers/pbs_parse.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "platform/text.h"

namespace vantrel::schedulers::pbs {

namespace {

// A new attribute line. Attribute names hold dots (Resource_List.ncpus),
// continuation lines start with a tab and hold no " = ".
bool starts_attribute(const std::string& line) {
  // The spaces around "=" are what tells the two apart: "    exec_vnode = (n1" matches, while a
  // folded "\tn2:ncpus=4)" does not.
  static const RE2 kAttribute(R"(^\s+[\w.]+\s=\s)");
  return RE2::PartialMatch(line, kAttribute);
}

// Without the stop character find gives npos and the whole text is kept.
std::string up_to(const std::string& text, char stop) { return text.substr(0, text.find(stop)); }

// The heading PBS prints above every `qstat -u` listing: a blank line, the
// server's name with a colon, two lines of column titles and a rule of
// dashes. Systems whose listing keeps its heading (the gateway's) print it
// on every refresh, so it is passed over without a warning.
bool is_heading(const std::string& line, const std::vector<std::string>& fields) {
  // Has to come first, since the tests below read fields[0].
  if (fields.empty()) return true;
  if (line.find_first_not_of("- \t") == std::string::npos) return true;
  if (fields.size() == 1 && fields[0].back() == ':') return true;
  if (fields[0] == "Req'd" || fields[0] == "Elap") return true;
  return fields.size() >= 2 && fields[0] == "Job" && fields[1] == "ID";
}

// PBS wraps the chunks of exec_vnode in parentheses. "(n1:ncpus=4)+(n2:ncpus=4)" becomes
// "n1:ncpus=4+n2:ncpus=4", so that splitting at "+" and cutting at ":" leaves bare names.
std::string without_brackets(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '(' || c == ')' || c == '[' || c == ']'; }),
             text.end());
  return text;
}

}  // namespace

std::optional<std::string> qsub_job_id(const std::string& output) {
  std::vector<std::string> lines = split_lines(output);
  while (!lines.empty() && platform::trim(lines.back()).empty()) lines.pop_back();
  // Output of nothing but blank lines ends here, before back() would be called on an empty vector.
  if (lines.empty()) return std::nullopt;
  std::string id = platform::trim(lines.back());
  if (!is_job_id(id)) return std::nullopt;
  return id;
}

std::vector<std::string> _f7(const std::vector<std::string>& seq) {
  std::vector<std::string> unique;
  for (const auto& item : seq)
    if (std::find(unique.begin(), unique.end(), item) == unique.end()) unique.push_back(item);
  return unique;
}

QstatListing parse_qstat_u(const std::string& output) {
  QstatListing listing;
  for (const std::string& line : split_lines(output)) {
    std::vector<std::string> fields = split_words(line);
    if (is_heading(line, fields)) continue;
    auto skip = [&](const std::string& reason) {
      listing.notes.push_back({logs::Level::Warning, "Could not parse line from qstat: " + reason});
    };
    // Field 9 is read below for every row, so ten fields are the least a line can have.
    if (fields.size() < 10) {
      skip(fmt::format("{} fields in '{}'", fields.size(), line));
      continue;
    }
    auto allowed = hours_minutes(fields[8]);
    // The colon is tested separately, so a bare "30" is refused whatever hours_minutes makes of
    // it.
    if (fields[8].find(':') == std::string::npos || !allowed) {
      skip(fmt::format("requested time '{}' in '{}' is not hh:mm", fields[8], line));
      continue;
    }
    if (!is_job_id(up_to(fields[0], '.'))) {
      skip(fmt::format("no job ID in '{}'", line));
      continue;
    }
    QstatRow row{up_to(fields[0], '.'), fields[9], fields[2], *allowed, 0, line};
    if (fields[9] == "R") {
      // Only a running job needs the eleventh field; a queued one is kept with ten and stays at 0
      // minutes running.
      if (fields.size() < 11) {
        skip(fmt::format("no elapsed time in '{}'", line));
        continue;
      }
      // "--" stands for no elapsed time yet: the row is kept with 0 minutes instead of being
      // skipped.
      if (fields[10] != "--") {
        auto running = hours_minutes(fields[10]);
        if (!running) {
          skip(fmt::format("elapsed time '{}' in '{}' is not hh:mm", fields[10], line));
          continue;
        }
        row.minutes_running = *running;
      }
    }
    listing.rows.push_back(std::move(row));
  }
  return listing;
}

// `index` is the attribute's own line, whose value the caller passes as `text`. Trimming takes off
// the leading tab and nothing is put between the pieces, so a name folded in the middle,
// "(n1:ncpus=4)+(n" and "2:ncpus=4)", comes out whole.
std::string cat_text(const std::string& text, const std::vector<std::string>& lines, size_t index) {
  std::string joined = text;
  for (size_t i = index + 1; i < lines.size() && !starts_attribute(lines[i]); ++i) joined += platform::trim(lines[i]);
  return joined;
}

std::string vnode_type(const std::string& part) {
  if (part.find("compute=1") != std::string::npos) return "cpu";
  if (part.find("bigmem=1") != std::string::npos) return "bigmem";
  char gpus = 0;
  // Looks at each "ngpus=" in the part, and a later digit from 1 to 9 replaces an earlier one.
  // "n1:ncpus=8:ngpus=4" gives "gpu-4"; "ngpus=0" changes nothing and the part stays "cpu".
  for (size_t at = part.find("ngpus="); at != std::string::npos; at = part.find("ngpus=", at + 1)) {
    char digit = at + 6 < part.size() ? part[at + 6] : 0;
    if (digit >= '1' && digit <= '9') gpus = digit;
  }
  if (gpus == '1') return "gpu";
  if (gpus) return std::string("gpu-") + gpus;
  return "cpu";
}

FullStatus parse_qstat_f(const std::string& output) {
  FullStatus status;
  std::vector<std::string> lines = split_lines(output);
  std::string vnode_value;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find("exec_host") != std::string::npos) {
      std::string value = platform::trim(line.substr(line.find('=') + 1));
      // "n1/0*8+n1/1*8+n2/0*8" yields n1, n1, n2 here, and _f7 then reduces it to n1, n2.
      for (const std::string& part : platform::split(cat_text(value, lines, i), '+'))
        status.exec_host.push_back(up_to(part, '/'));
      status.exec_host = _f7(status.exec_host);
    }
    if (line.find("exec_vnode") != std::string::npos) {
      size_t at = line.find(" = ");
      std::string value = at == std::string::npos ? "" : platform::trim(line.substr(at + 3));
      vnode_value = without_brackets(cat_text(value, lines, i));
      for (const std::string& part : platform::split(vnode_value, '+')) status.exec_vnode.push_back(up_to(part, ':'));
      status.exec_vnode = _f7(status.exec_vnode);
      // The scan ends at the first exec_vnode line, so exec_host is found only when it stands
      // above it.
      break;
    }
  }
  std::vector<std::string> parts = vnode_value.empty() ? std::vector<std::string>{} : platform::split(vnode_value, '+');
  for (size_t i = 0; i < status.exec_vnode.size() && i < parts.size(); ++i)
    status.exec_vnode_types.push_back(vnode_type(parts[i]));
  return status;
}

std::map<std::string, FullStatus> parse_qstat_f_records(const std::string& output) {
  static const std::string kRecordStart = "Job Id: ";
  std::map<std::string, FullStatus> records;
  std::string job_id, text;
  // Stores the record collected so far. It runs at each new heading and once more after the loop,
  // because no heading follows the last record; while job_id is empty it does nothing.
  auto finish = [&] {
    if (!job_id.empty()) records.try_emplace(job_id, parse_qstat_f(text));
  };
  for (const std::string& line : split_lines(output)) {
    if (line.rfind(kRecordStart, 0) == 0) {
      finish();
      job_id = up_to(platform::trim(line.substr(kRecordStart.size())), '.');
      text.clear();
    } else if (!job_id.empty()) {
      // The line break is put back because parse_qstat_f splits the text into lines again.
      text += line + "\n";
    }
  }
  finish();
  return records;
}

std::vector<std::string> cray_vnode_names(const std::vector<std::string>& vnodes) {
  std::vector<std::string> names;
  for (const std::string& vnode : vnodes) {
    size_t underscore = vnode.find('_');
    if (underscore == std::string::npos) {
      names.push_back(vnode);
      continue;
    }
    // Five zeros in front guarantee at least five characters, so the subtraction below cannot
    // wrap: "7" becomes "000007", whose last five are "00007".
    std::string padded = "00000" + vnode.substr(underscore + 1);
    names.push_back("nid" + padded.substr(padded.size() - 5));
  }
  return _f7(names);
}

std::vector<std::string> addresses_of(const std::vector<std::string>& names, const std::string& hosts_text) {
  std::vector<std::string> lines = split_lines(hosts_text);
  std::vector<std::string> result;
  for (const std::string& name : names) {
    std::string address = name;
    for (const std::string& line : lines) {
      // An empty name would be found in every line and take the first line's address, so it is
      // left empty. The result keeps one entry per name, in the same order.
      if (name.empty() || line.find(name) == std::string::npos) continue;
      std::vector<std::string> fields = split_words(line);
      if (!fields.empty()) address = fields.front();
      break;
    }
    result.push_back(address);
  }
  return result;
}

long queued_in_hie(const std::string& qstat_output) {
  long count = 0;
  // Relies on plain qstat printing the state right before the queue: "0 Q HIE" counts, a running
  // job's "R HIE" does not.
  for (const std::string& line : split_lines(qstat_output))
    if (line.find("Q HIE") != std::string::npos) ++count;
  return count;
}

}  // namespace vantrel::schedulers::pbs
