#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

namespace fs = std::filesystem;

// Writes `content` to a temporary file beside `path`, flushes it to disk
// and renames it into place, so a reader or a crash never sees half a file.
// The file is created with `mode` (not changed afterwards). Returns the
// error text on failure.
std::optional<std::string> write_file_atomically(const fs::path& path, std::string_view content,
                                                 unsigned mode = 0644);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// A plain file name: not empty, no separator, not "." or "..", no NUL and
// no leading "." (unless `allow_leading_dot`).
bool is_plain_file_name(std::string_view name, bool allow_leading_dot = false);

// The first executable called `name` on PATH, or nothing.
std::optional<fs::path> find_executable(const std::string& name);

}  // namespace vantrel::platform

namespace vantrel::platform {

// write_file_atomically for start-up and state files whose failure must stop
// the caller: throws std::runtime_error with the error text.
void write_file_or_throw(const fs::path& path, std::string_view content, unsigned mode = 0644);

}  // namespace vantrel::platform
