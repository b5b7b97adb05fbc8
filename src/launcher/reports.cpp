// The system status check and the site's usage and queue reports.
#include <fmt/format.h>

#include <ctime>
#include <iostream>

#include "host/data_dir.h"
#include "platform/clock.h"
#include "launcher/report_parsers.h"
#include "launcher/reports.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/shell_words.h"
#include "platform/text.h"

namespace vantrel::launcher {
namespace {

using platform::shell_quote;

// Returns an empty object when the entry is missing or not an object, so callers can look up keys
// without checking. The contains() test comes first because operator[] on a const Json requires
// the key to exist.
Json subproject_of(const Json& hpc) {
  const Json* subproject = hpc.contains("subproject") ? &hpc["subproject"] : nullptr;
  return subproject && subproject->is_object() ? *subproject : Json::object();
}

// A missing key and a value that is not a string both read as "", which callers treat as not
// configured.
std::string text_of(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

std::string login_host_at(const Json& hpc, int dns_index) {
  const Json* dns = hpc.contains("dns") ? &hpc["dns"] : nullptr;
  // An index outside the list gives "" and does not wrap around, unlike
  // RemoteAccount::active_login_host.
  if (!dns || !dns->is_array() || dns_index < 0 || static_cast<size_t>(dns_index) >= dns->size()) return "";
  const Json& host = (*dns)[dns_index];
  return host.is_string() ? host.get<std::string>() : "";
}

// The ssh argument text that runs `program` through `bash <options>` on
// the remote side: the local splitter, the remote login shell and bash
// each take one layer of quotes off, so the path arrives as one literal
// word whatever it holds.
std::string remote_bash(const std::string& options, const std::string& program) {
  return shell_quote("bash " + options + " " + shell_quote(shell_quote(program)));
}

std::string local_timestamp() { return platform::local_time_now("%Y-%m-%d %H:%M:%S"); }

void replace_cache_entry(const std::filesystem::path& file, std::mutex& lock, const std::string& system,
                         const Json& data, logs::Logger& log) {
  // The lock spans the read, the change and the write. The file holds an entry for each system,
  // and two writers working from the same old text would lose one of the entries.
  std::lock_guard guard(lock);
  std::optional<std::string> text = platform::read_file(file);
  // An unreadable file is an error and is left untouched, while readable text that is not a JSON
  // object is replaced by a new object holding only this system's entry.
  if (!text) throw platform::JsonFileError(fmt::format("{}: cannot be read", file.string()));
  Json all = Json::parse(*text, nullptr, false);
  if (all.is_discarded() || !all.is_object()) {
    log.warning(fmt::format("Could not parse {}. This could be the first time we've seen this file", file.string()),
                Json{{"file", file.string()}});
    all = Json::object();
  }
  all[system] = data;
  platform::write_json_file(file, all);
}

}  // namespace

// Reports "up" or "down" to the sink and stores the same value, then refreshes the queue report if
// the system answered. Standard exceptions are logged here and do not reach the caller.
void Reports::check_system_status(const StatusSink& system_status) {
  const std::string& name = channel_.system_name();
  try {
    bool reachable = false;
    // The inner try turns a failed check into "down": `reachable` stays false when the probe
    // throws.
    try {
      const Json subproject = subproject_of(channel_.hpc_data());
      // The usage report serves as the check only if it is marked as required and names a system;
      // otherwise a plain uname decides.
      const bool by_usage = subproject.contains("required") && subproject["required"] == true &&
                            !text_of(subproject, "system").empty();
      reachable = by_usage ? show_usage_parser() : parse_uname();
    } catch (const std::exception& e) {
      channel_.log().error("status check not run", Json{{"system", name}, {"error", e.what()}});
    }
    if (!reachable) {
      channel_.log().warning(name + " is NOT accessible!", Json{{"system", name}});
      system_status(name, "down");
      set_system_availability("down");
      return;
    }
    channel_.log().info(name + " is accessible.", Json{{"system", name}});
    system_status(name, "up");
    set_system_availability("up");
    // A failure here is caught separately, so a broken queue report does not take back the "up"
    // already announced.
    try {
      start_show_queues_parser();
    } catch (const std::exception& e) {
      channel_.log().error(fmt::format("{}, Error parsing show_queues!\n\n{}", name, e.what()),
                           Json{{"system", name}, {"error", e.what()}});
    }
  } catch (const std::exception& e) {
    channel_.log().error("status check failed", Json{{"system", name}, {"error", e.what()}});
  }
}

bool Reports::parse_uname() {
  auto result = channel_.exec_ssh_cmd(account_.user(), account_.active_login_host(), "'uname'", "", channel_.hpc_data());
  // The comparison is exact, so any additional text in the output also counts as not reachable.
  return result.rc == 0 && result.out == "Linux";
}

bool Reports::show_usage_parser() {
  const Json subproject = subproject_of(channel_.hpc_data());
  const std::string report_system = text_of(subproject, "system");
  if (report_system.empty()) {
    channel_.log().error("There is no system to parse show_usage with: " + subproject.dump(),
                         Json{{"system", channel_.system_name()}, {"report", "show_usage"}});
    return false;
  }
  const std::string program = report_program_path(text_of(subproject, "prefix"), "show_usage");
  auto result = channel_.exec_ssh_cmd(account_.user(), account_.active_login_host(), remote_bash("-l -c", program), "",
                             channel_.hpc_data());
  // The output is parsed before the exit code is looked at, so rows printed ahead of a failure are
  // still cached.
  UsageReport report = parse_show_usage(result.out, report_system);
  if (report.error_line) std::cout << "Error parsing: " << *report.error_line << ". " << std::endl;
  if (result.rc != 0) std::cout << "show_usage errored: " << result.err << std::endl;
  // The cache entry is replaced even when there are no rows. A failed write is only logged,
  // because the return value tells whether the system answered, not whether the report was stored.
  try {
    cache_show_usage(report.rows);
  } catch (const std::exception& e) {
    channel_.log().error("usage report not cached", Json{{"system", channel_.system_name()}, {"error", e.what()}});
  }
  // Exit code 0 without a single row is still false, which check_system_status reports as "down".
  return !report.rows.empty() && result.rc == 0;
}

void Reports::start_show_queues_parser() {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
  // just one goes on.
  if (queues_running_.exchange(true)) {
    channel_.log().warning("show_queues parser already started. Not starting another.", Json{{"system", channel_.system_name()}});
    return;
  }
  // Resets the flag on every way out, exceptions included. It is created after the test above, so
  // a refused call does not clear the flag of the run in progress.
  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
  } clear{queues_running_};

  const Json subproject = subproject_of(channel_.hpc_data());
  const std::string report_system = text_of(subproject, "system");
  if (report_system.empty()) {
    channel_.log().error("There is no system to parse show_queues with: " + subproject.dump(),
                         Json{{"system", channel_.system_name()}, {"report", "show_queues"}});
    return;
  }
  const std::string scheduler = text_of(channel_.hpc_data(), "scheduler");
  // Slurm and LSF sites use scripts below projects_home; with any other scheduler the site's own
  // show_queues is run from the configured prefix.
  const std::string tools = text_of(channel_.hpc_data(), "projects_home") + "/datools/utils/";
  std::string args;
  if (scheduler == "Slurm")
    args = remote_bash("-lc", tools + "slurm_show_queues");
  else if (scheduler == "LSF")
    args = remote_bash("-lc", tools + "lsf_show_queues");
  else
    args = remote_bash("-l -c", report_program_path(text_of(subproject, "prefix"), "show_queues"));
  const std::string host = account_.active_login_host();
  auto result = channel_.exec_ssh_cmd(account_.user(), host, args, "", channel_.hpc_data(), comms::RemoteCall{.retry = false});

  const std::string& marker = context_.fixed_column_queues_site_marker;
  // The layout is chosen by the first login host in the list, not the active one, so it stays the
  // same when commands move to another host.
  const std::string first_dns = login_host_at(channel_.hpc_data(), 0);
  QueueReportLayout layout;
  layout.fixed_columns = !marker.empty() && first_dns.find(marker) != std::string::npos;
  // Only the report system is lowercased, so the configured name must be lower case to match. An
  // empty setting turns the renaming off.
  layout.rename_queue_type_title =
      !context_.queue_header_fix_system.empty() && platform::to_lower(report_system) == context_.queue_header_fix_system;
  QueueReport report = parse_show_queues(result.out, layout);
  for (const std::string& error : report.errors) channel_.log().error(error);
  if (result.rc != 0)
    for (size_t i = 0; i < report.section_count; ++i) channel_.log().error("show_queues errored: " + result.err, Json{{"system", channel_.system_name()}});

  Json data = std::move(report.sections);
  // The timestamp sits beside the sections in the same object and is added even if no section
  // could be read, so a failed run also replaces the cached entry.
  data["timestamp"] = local_timestamp();
  cache_show_queues(data);
}

// Usage and queue reports have separate files, each with its own lock, so writing one does not
// wait for the other.
void Reports::cache_show_usage(const Json& data) {
  replace_cache_entry(context_.show_usage_file, host::file_locks().SHOW_USAGE_LOCK, channel_.system_name(), data, channel_.log());
}

void Reports::cache_show_queues(const Json& data) {
  replace_cache_entry(context_.show_queues_file, host::file_locks().SHOW_QUEUES_LOCK, channel_.system_name(), data, channel_.log());
}

// Returns a copy made under the lock, so the caller's string is unaffected by a status check that
// finishes later.
std::string Reports::system_availability() const {
  std::lock_guard lock(mutex_);
  return system_availability_;
}

void Reports::set_system_availability(const std::string& value) {
  std::lock_guard lock(mutex_);
  system_availability_ = value;
}

}  // namespace vantrel::launcher
