/*
 * Reads what squeue, sbatch and scontrol print and turns it into job rows, job IDs, node names,
 * node features and times. The functions touch neither the channel nor a logger: parse_squeue
 * returns its complaints as notes with the rows, the others return an empty result when they find
 * nothing usable. Commands run in a login shell, which may print text of its own, so the parsers
 * look for a heading, a key or the last line rather than trusting fixed line numbers.
 */
#include "schedulers/slurm_parse.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <ctime>

#include "platform/text.h"

namespace vantrel::schedulers::slurm {

namespace {

// Where the jobs begin, and whether the listing carries START_TIME.
std::pair<size_t, bool> first_job_line(const std::vector<std::string>& lines) {
  static const RE2 kHeading(R"(^\s*JOBID.*NODELIST)");
  static const RE2 kWithStart(R"(START_TIME\s+NODELIST)");
  // Lines before the heading are passed over, whatever they hold.
  for (size_t i = 0; i < lines.size(); ++i)
    if (RE2::PartialMatch(lines[i], kHeading)) return {i + 1, RE2::PartialMatch(lines[i], kWithStart)};
  // Without a heading the first line is taken to be one, and the columns are assumed to lack a
  // start time.
  return {1, false};
}

// The text between a line's first and second "=".
std::optional<std::string> value_of_last(const std::vector<std::string>& lines, const std::string& key) {
  std::optional<std::string> found;
  // The key may stand anywhere in a line and a later line replaces an earlier one. For "NodeList",
  // a line "ReqNodeList=(null) ExcNodeList=(null)" matches first and is then replaced by the
  // following "NodeList=cn01".
  for (const auto& line : lines) {
    if (line.find(key) == std::string::npos) continue;
    size_t first = line.find('=');
    if (first == std::string::npos) continue;
    size_t second = line.find('=', first + 1);
    // On a line with several pairs this still includes the next key: "(null) ExcNodeList" in the
    // example above. The first word taken below removes it.
    found = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  if (found) {
    // A value ends at the blank before the next "key=" on the same line.
    std::vector<std::string> words = split_words(*found);
    found = words.empty() ? std::string() : words.front();
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

// Splits at the commas outside brackets.
std::vector<std::string> top_level_items(const std::string& text) {
  std::vector<std::string> items;
  std::string current;
  int depth = 0;
  for (char c : text) {
    if (c == '[') ++depth;
    // The test keeps a stray "]" from making the depth negative, after which no comma would split
    // again.
    if (c == ']' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      items.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last item has no comma after it. It may be empty, which expand_item ignores.
  items.push_back(current);
  return items;
}

void expand_item(const std::string& item, std::vector<std::string>& names) {
  static const RE2 kGroup(R"(([^\[\]]*)\[([^\[\]]*)\]([^\[\]]*))");
  static const RE2 kRange(R"((\d+)-(\d+))");
  std::string prefix, groups, suffix;
  // An item without exactly one bracket group is kept as a plain name.
  if (!RE2::FullMatch(item, kGroup, &prefix, &groups, &suffix)) {
    if (!item.empty()) names.push_back(item);
    return;
  }
  for (const std::string& group : platform::split(groups, ',')) {
    std::string low, high;
    std::optional<long> from, to;
    if (RE2::FullMatch(group, kRange, &low, &high)) from = whole_number(low), to = whole_number(high);
    // A single number such as "05", or a range too large for long, is put between prefix and
    // suffix as it stands, which keeps its leading zeros.
    if (!from || !to) {
      names.push_back(prefix + group + suffix);
      continue;
    }
    // The second condition limits one range to 100000 names, so that a garbled range cannot fill
    // the memory. A range whose end lies below its start gives no names.
    for (long n = *from; n <= *to && n - *from < 100000; ++n)
      names.push_back(fmt::format("{}{:0{}}{}", prefix, n, low.size(), suffix));
  }
}

}  // namespace

// Reads the running time as squeue prints it, dropping the seconds.
std::optional<long> minutes_of_time(const std::string& time) {
  std::vector<std::string> parts = platform::split(time, ':');
  // Two parts are minutes and seconds here, so "12:34" gives 12. In hours_minutes the same text
  // would mean hours and minutes, so the two functions cannot stand in for each other.
  if (parts.size() == 2) {
    auto minutes = whole_number(parts[0]);
    if (!minutes || !whole_number(parts[1])) return std::nullopt;
    return *minutes;
  }
  if (parts.size() != 3) return std::nullopt;
  long days = 0;
  std::string hours_text = parts[0];
  // Days come before the hours with a dash: "1-02:03:04" gives 1440 + 120 + 3 = 1563 minutes.
  if (size_t dash = hours_text.find('-'); dash != std::string::npos) {
    auto d = whole_number(hours_text.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    hours_text = hours_text.substr(dash + 1);
  }
  auto hours = whole_number(hours_text);
  auto minutes = whole_number(parts[1]);
  if (!hours || !minutes || !whole_number(parts[2])) return std::nullopt;
  return days * 1440 + *hours * 60 + *minutes;
}

std::optional<long> minutes_left(const std::string& walltime, long minutes_running) {
  std::vector<std::string> parts = platform::split(walltime, ':');
  // hours_minutes would accept "h:m" as well; only the full "h:m:s" form counts as a wall time
  // here.
  if (parts.size() != 3) return std::nullopt;
  auto allowed = hours_minutes(walltime);
  if (!allowed) return std::nullopt;
  // The result is negative once a job has run longer than its wall time: "1:00:00" after 65
  // minutes gives -5.
  return *allowed - minutes_running;
}

std::string start_time_as_utc(const std::string& start_time) {
  static const RE2 kTime(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}))");
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Anything that is not a full time, such as "N/A" for a job without an estimate, gives an empty
  // text.
  if (!RE2::FullMatch(start_time, kTime, &year, &month, &day, &hour, &minute, &second)) return "";
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return "";
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime decide whether daylight saving time applies on that date; zero
  // would shift summer times by an hour.
  local.tm_isdst = -1;
  // The time is read in this process's own time zone. In a zone two hours ahead of UTC,
  // "2024-05-01T14:00:00" becomes "2024-05-01T12:00:00Z".
  const std::time_t moment = std::mktime(&local);
  if (moment == static_cast<std::time_t>(-1)) return "";
  std::tm utc{};
  gmtime_r(&moment, &utc);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

SqueueListing parse_squeue(const std::string& output) {
  SqueueListing listing;
  std::vector<std::string> lines = split_lines(output);
  const auto [first, with_start] = first_job_line(lines);
  // The node list follows seven columns, or eight when START_TIME stands before it.
  const size_t node_field = with_start ? 8 : 7;
  for (size_t i = first; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::vector<std::string> fields = split_words(line);
    // The node list itself may be missing, so one field fewer than the full row is enough.
    if (fields.size() < (with_start ? 8u : 7u)) {
      listing.notes.push_back({logs::Level::Error,
                               fmt::format("Could not parse line from squeue: {} fields in '{}'", fields.size(), line)});
      continue;
    }
    if (!is_job_id(fields[0])) {
      // Another user's array job ("7_[1-3,5]") or no job at all.
      listing.notes.push_back({logs::Level::Debug, fmt::format("Passed over squeue line '{}': no job ID", line)});
      continue;
    }
    auto minutes = minutes_of_time(fields[5]);
    if (!minutes) {
      listing.notes.push_back(
          {logs::Level::Error, fmt::format("Could not parse Time value '{}' for {}.", fields[5], fields[0])});
      continue;
    }
    // Field 4 is the state code and field 5 the running time. A reason with blanks is split into
    // several words, of which only the first lands in the node field; its opening parenthesis is
    // enough for list_jobs to recognise it. The whole line is kept for the job filter.
    listing.rows.push_back({fields[0], fields[1], fields[4], *minutes, line,
                            fields.size() > node_field ? fields[node_field] : "", with_start ? fields[7] : ""});
  }
  return listing;
}

std::optional<std::string> sbatch_job_id(const std::string& output) {
  static const std::string kSubmitted = "Submitted batch job ";
  std::vector<std::string> lines = split_lines(output);
  while (!lines.empty() && platform::trim(lines.back()).empty()) lines.pop_back();
  if (lines.empty()) return std::nullopt;
  // Only the last line that is not blank counts, so text printed earlier by the login shell is
  // ignored. Both "Submitted batch job 864" and "864;east" give "864".
  std::string id = platform::trim(lines.back());
  if (id.starts_with(kSubmitted)) {
    id = platform::trim(id.substr(kSubmitted.size()));
  } else if (const size_t semicolon = id.find(';'); semicolon != std::string::npos) {
    // --parsable on a federation: "<id>;<cluster>", the cluster a plain name too.
    if (!is_job_id(id.substr(semicolon + 1))) return std::nullopt;
    id.resize(semicolon);
  }
  // Any other last line, such as a message with blanks in it, fails this test and is not taken for
  // a job.
  if (!is_job_id(id)) return std::nullopt;
  return id;
}

ScontrolNodes parse_scontrol_nodes(const std::string& output) {
  std::vector<std::string> lines = split_lines(output);
  return {value_of_last(lines, "NodeList"), value_of_last(lines, "BatchHost")};
}

std::vector<std::string> expand_node_list(const std::string& node_list) {
  std::vector<std::string> names;
  // "cn[01-02],gpu1" becomes cn01, cn02 and gpu1, in the order written.
  for (const std::string& item : top_level_items(platform::trim(node_list))) expand_item(item, names);
  return names;
}

}  // namespace vantrel::schedulers::slurm

namespace vantrel::schedulers::slurm {

namespace {

// The value of "key=" among a record's words, if the record has one.
std::optional<std::string> word_value(const std::vector<std::string>& words, const std::string& key) {
  // With the "=" included, a longer key that merely starts with the same letters does not match.
  const std::string prefix = key + "=";
  for (const auto& word : words)
    if (word.rfind(prefix, 0) == 0) return word.substr(prefix.size());
  return std::nullopt;
}

std::vector<std::string> feature_list(const std::string& value) {
  std::vector<std::string> features;
  // scontrol prints "(null)" for a node without features; it must not be taken for a feature's
  // name.
  if (value.empty() || value == "(null)") return features;
  size_t start = 0;
  // After a trailing comma `start` equals the length; substr allows that and yields an empty item,
  // which is left out.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) features.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return features;
}

}  // namespace

std::map<std::string, std::vector<std::string>> parse_scontrol_node_features(const std::string& output) {
  std::map<std::string, std::vector<std::string>> features;
  std::vector<std::string> record;
  // Closes the record gathered so far and clears it for the next. Words without a usable NodeName,
  // such as text before the first record, are dropped.
  auto finish = [&] {
    auto name = word_value(record, "NodeName");
    if (name && !name->empty()) {
      auto active = word_value(record, "ActiveFeatures");
      // The active features are preferred; the available ones are used only when the record has no
      // ActiveFeatures key at all.
      features[*name] = feature_list(active ? *active : word_value(record, "AvailableFeatures").value_or(""));
    }
    record.clear();
  };
  for (const auto& line : split_lines(output)) {
    std::vector<std::string> words = split_words(line);
    // A record spans several lines and ends only where the next one starts, so the words are
    // collected until a line begins with "NodeName=".
    if (!words.empty() && words.front().rfind("NodeName=", 0) == 0) finish();
    record.insert(record.end(), words.begin(), words.end());
  }
  // No further "NodeName=" follows the last record, so it has to be closed here.
  finish();
  return features;
}

// The node's own feature order decides among several known types. Features "a100,gpu" with known
// types "cpu" and "gpu" give "gpu"; if none is known, the first feature, "a100", is returned, and
// a node without features gives "".
std::string node_type_of(const std::vector<std::string>& features, const std::vector<std::string>& known_types) {
  for (const auto& feature : features)
    for (const auto& type : known_types)
      if (feature == type) return type;
  return features.empty() ? "" : features.front();
}

}  // namespace vantrel::schedulers::slurm
