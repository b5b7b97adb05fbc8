#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::comms {

using platform::Json;

// The whole jobs cache file, or one system's part when the file has it.
// Holds the jobs cache lock while reading.
Json retrieve_jobs_cache_file(const std::filesystem::path& jobs_cache_file,
                              const std::optional<std::string>& system = std::nullopt);

// Start-up: creates the file, or reconciles it with the catalogue so that
// it holds exactly one entry per system. A file that does not parse is
// kept beside the new one as "<file>.corrupt-<time>" (0600); a system
// entry that is not an object becomes {}; both with a log record.
void jobs_cache_file_setup(const std::filesystem::path& jobs_cache_file,
                           const std::vector<std::string>& systems, logs::Logger& log);

// One empty entry per system name, in the order given.
void _create_jobs_cache_file(const std::filesystem::path& jobs_cache_file,
                             const std::vector<std::string>& systems);

// Replaces the whole jobs cache in one transaction: ASCII only, one blank
// of indent, atomically.
void write_jobs_cache(const std::filesystem::path& jobs_cache_file, const Json& content);

// A new job's record, every key empty.
Json jobs_cache_record();

// The local time in the form of "last_update" ("03/07/24@14:05:09").
std::string jobs_cache_timestamp();

}  // namespace vantrel::comms
