/*
 * Support code for the scheduler adapters: it finds node definitions in the system record, checks
 * and displays what a scheduler printed, quotes values and whole commands for the shells they pass
 * through, and parses times, numbers and lines. A command's text normally gets its outside values
 * through quote_word first and is then wrapped whole by login_shell_command or remote_command. The
 * functions keep no state between calls, except unique_launch_seconds, which remembers the last
 * second it gave out.
 */
#include "schedulers/scheduler_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <string_view>

#include "logs/logger.h"
#include "logs/safe_text.h"
#include "platform/shell_words.h"
#include "platform/text.h"

namespace vantrel::schedulers {

void log_notes(logs::Logger& log, const Notes& notes) {
  for (const Note& note : notes) log.log(note.level, note.text, Json::object(), {});
}

std::optional<Json> node_definition(const std::string& node_name, const Json& hpc_data) {
  // The default covers a record without "nodes"; a "nodes" of another type is treated as holding
  // no definitions. An entry without a name compares as null and so matches no node name.
  const Json nodes = hpc_data.value("nodes", Json::array());
  if (!nodes.is_array()) return std::nullopt;
  for (const Json& node : nodes)
    if (node.is_object() && node.value("name", Json()) == node_name) return node;
  return std::nullopt;
}

std::optional<std::string> get_batch_opts(const std::string& node_name, const Json& hpc_data,
                                          logs::Logger* logger) {
  auto node = node_definition(node_name, hpc_data);
  if (!node) {
    if (logger)
      logger->critical(fmt::format("Node definition not found for '{}'. Please update systems.json file!", node_name),
                       Json{{"node_type", node_name}});
    return std::nullopt;
  }
  if (!node->contains("batch_opts") || !(*node)["batch_opts"].is_string()) return std::nullopt;
  return (*node)["batch_opts"].get<std::string>();
}

bool is_job_id(std::string_view text) {
  // ASCII only, whatever the locale says is a letter.
  auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  auto allowed = [&](char c) { return alphanumeric(c) || std::string_view("_.[]-").find(c) != std::string_view::npos; };
  // Never "-x" (an option to qdel or scancel) nor "." or "..".
  return !text.empty() && text.size() <= 64 && alphanumeric(text.front()) &&
         std::all_of(text.begin(), text.end(), allowed);
}

std::string shown_output(std::string_view output, size_t limit) {
  const std::string trimmed = platform::trim(output);
  // The text is cut before it is escaped, so the cut cannot fall inside an escape sequence.
  if (trimmed.size() <= limit) return logs::escape_control_characters(trimmed);
  return logs::escape_control_characters(std::string_view(trimmed).substr(0, limit)) + "...";
}

std::string command_path(const Json& hpc_data, const std::string& name) {
  const Json path = hpc_data.value("scheduler_path", Json(""));
  // A "scheduler_path" that is not text counts as absent, which leaves the lookup to the shell's
  // PATH. With "/opt/slurm/bin" and "sbatch" the result is "/opt/slurm/bin/sbatch".
  if (!path.is_string() || path.get<std::string>().empty()) return name;
  return path.get<std::string>() + "/" + name;
}

std::string quote_word(const std::string& value) {
  // The parameter is unsigned because std::isalnum is undefined for negative character values,
  // which bytes above 127 can be.
  auto plain = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // An empty value goes to shell_quote, or it would vanish from the command instead of staying an
  // argument. "~" and "$" are not in the plain set, so a path that relies on their expansion must
  // not pass through here.
  if (!value.empty() && std::all_of(value.begin(), value.end(), plain)) return value;
  return platform::shell_quote(value);
}

std::string login_shell_command(const std::string& command) {
  // There are two layers of quoting for two shells. The outer one is used up by the shell that
  // starts ssh, the inner one by the remote shell, which then hands bash the command as the single
  // argument of -c.
  return platform::shell_quote("/bin/bash -l -c " + platform::shell_quote(command));
}

std::string remote_command(const std::string& command) { return platform::shell_quote(command); }

std::string launch_file_path(std::time_t seconds_since_epoch) {
  return fmt::format("~/.Vantrel/launch/launch-{}.sh", static_cast<long long>(seconds_since_epoch));
}

std::time_t unique_launch_seconds() {
  static std::atomic<std::time_t> last{0};
  std::time_t now = std::time(nullptr);
  std::time_t previous = last.load();
  std::time_t next;
  do {
    // Two calls in second 1000 give 1000 and then max(1000, 1001) = 1001. If another thread
    // changed the value first, the failed exchange reloads it into `previous` and the next round
    // counts on from there. A clock set back cannot cause a repeat either.
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

std::string script_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // Empty lines in the middle are kept: "a\r\n\nb" gives "a", "" and "b".
      lines.push_back(current);
      current.clear();
      // Skips the line feed of a "\r\n" pair, which would otherwise count as a second, empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

std::optional<long> whole_number(const std::string& raw) {
  const std::string text = platform::trim(raw);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars accepts a leading minus but no plus, so the plus is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  long value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  // The number must reach the end of the text, so "12h" is refused, and a value too large for long
  // is an error rather than a wrapped number.
  if (error != std::errc() || stop != end || begin == end) return std::nullopt;
  return value;
}

std::optional<long> hours_minutes(const std::string& text) {
  std::vector<std::string> parts = platform::split(text, ':');
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  std::optional<long> hours = whole_number(parts[0]);
  std::optional<long> minutes = whole_number(parts[1]);
  if (!hours || !minutes) return std::nullopt;
  // The seconds do not count towards the result but must still be a number: "1:30:59" gives 90,
  // "1:30:xx" gives nothing.
  if (parts.size() == 3 && !whole_number(parts[2])) return std::nullopt;
  return *hours * 60 + *minutes;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  return platform::replace_all(std::move(text), from, to);
}

bool contains_any(const std::string& text, const std::vector<std::string>& markers) {
  for (const auto& marker : markers)
    if (!marker.empty() && text.find(marker) != std::string::npos) return true;
  return false;
}

Json submitted_job_record(const Json& fresh_record, const std::string& queue, const std::string& node_type,
                          const std::string& num_nodes, const std::string& walltime) {
  // Starts from a copy, so fields of the fresh record that are not set below keep their values.
  // Slurm's listing_entry reads "walltime" from a cached record as h:m:s text, so the key and the
  // form have to stay in step with it.
  Json record = fresh_record;
  record["state"] = "Queued";
  record["queue"] = queue;
  record["node_type"] = node_type;
  record["node_count"] = num_nodes;
  record["walltime"] = walltime;
  return record;
}

}  // namespace vantrel::schedulers
