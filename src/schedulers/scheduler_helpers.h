#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_file.h"
#include "logs/level.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::schedulers {

using platform::Json;

// A log line a parser asks its caller to write; parsers stay pure.
struct Note {
  logs::Level level;
  std::string text;
  bool operator==(const Note&) const = default;
};
using Notes = std::vector<Note>;
void log_notes(logs::Logger& log, const Notes& notes);

// The "batch_opts" of the record's first node definition named
// `node_name`; nothing when there is no such definition (logged as
// critical when a logger is given) or it has no batch options.
std::optional<std::string> get_batch_opts(const std::string& node_name, const Json& hpc_data,
                                          logs::Logger* logger = nullptr);

// The first node definition named `node_name`, or nothing.
std::optional<Json> node_definition(const std::string& node_name, const Json& hpc_data);

// A job ID as schedulers print them: 1 to 64 letters, digits and "_.[]-",
// the first a letter or digit ("864", "96.pbs01", "123[].server"). Job IDs
// from a scheduler's answer end up in commands, file names and the page:
// anything else in their place is not taken for a job.
bool is_job_id(std::string_view text);

// A scheduler's answer as a message may show it: control characters
// escaped, at most `limit` bytes (then "...").
std::string shown_output(std::string_view output, size_t limit = 300);

// A scheduler command's path: the record's "scheduler_path" and `name`
// joined by "/", or `name` alone when there is no scheduler path.
std::string command_path(const Json& hpc_data, const std::string& name);

// A value from a request or from remote output as one literal shell word:
// unchanged when it holds only characters no shell treats specially
// (letters, digits, @%+=:,./_-), else in single quotes.
std::string quote_word(const std::string& value);

// The argument text that makes ssh run `command` through the user's login
// shell (`/bin/bash -l -c`), so modules and paths are loaded. `command` is
// shell text whose outside values are already quoted; it reaches the inner
// bash unchanged, which expands "~" and "$HOME" in it.
std::string login_shell_command(const std::string& command);

// The argument text that makes ssh run `command` in the remote login shell
// as it is.
std::string remote_command(const std::string& command);

// ~/.Vantrel/launch/launch-<seconds>.sh
std::string launch_file_path(std::time_t seconds_since_epoch);

// The current time in seconds since 1970 for a new job script's name,
// never the same twice in this process: a second submission within the
// same second takes the next second. LSF runs the script by its path when
// the job starts and every script deletes itself, so two jobs must never
// share one. Safe for concurrent use.
std::time_t unique_launch_seconds();

// The job script's text: every line followed by a line feed.
std::string script_text(const std::vector<std::string>& lines);

// Lines as Python's splitlines gives them: "\r\n", "\r" and "\n" end a
// line and a final line break adds no empty line.
std::vector<std::string> split_lines(const std::string& text);

// Blank-separated words.
std::vector<std::string> split_words(const std::string& text);

// A whole number written in decimal digits (an optional sign), or nothing.
std::optional<long> whole_number(const std::string& text);

// "h:m" and "h:m:s" times as minutes (seconds dropped); nothing when a
// part is not a number or the count of parts differs.
std::optional<long> hours_minutes(const std::string& text);

// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// Whether `text` contains any non-empty marker.
bool contains_any(const std::string& text, const std::vector<std::string>& markers);

// A fresh cache record for a job just accepted by the scheduler.
Json submitted_job_record(const Json& fresh_record, const std::string& queue, const std::string& node_type,
                          const std::string& num_nodes, const std::string& walltime);

}  // namespace vantrel::schedulers
