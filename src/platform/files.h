#pragma once
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

namespace fs = std::filesystem;

// Writes `content` to a temporary file beside `path`, flushes it to disk
// and renames it into place, so a reader or a crash never sees half a file.
// The file is created with exactly `mode` whatever the umask; everything
// Vantrel keeps is its owner's alone unless a caller asks otherwise.
// Returns the error text on failure.
std::optional<std::string> write_file_atomically(const fs::path& path, std::string_view content,
                                                 unsigned mode = 0600);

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
void write_file_or_throw(const fs::path& path, std::string_view content, unsigned mode = 0600);

// Makes `path` (and any missing parent) a folder with exactly mode 0700,
// whatever the umask; an existing folder at `path` is narrowed to 0700.
// Returns the error text on failure.
std::optional<std::string> make_private_folder(const fs::path& path);

// Opens `path` for writing with `flags` (O_CREAT is added) as a file of
// mode 0600 whatever the umask, closed on exec. Returns the descriptor, or
// -1 with errno set.
int open_private_file(const fs::path& path, int flags);

// A stdio stream on a new or emptied owner-only (0600) file, or nullptr.
std::FILE* create_private_stream(const fs::path& path);

}  // namespace vantrel::platform

namespace vantrel::platform {

// Opens `relative` (no leading "/") for reading below the open folder
// `dir_fd`, with the kernel refusing any step out of it: "..", absolute
// symbolic links, and relative links that leave the folder fail with EXDEV.
// Returns the descriptor (closed on exec), or -1 with errno set; ENOSYS
// where the system cannot check this in one call.
int open_beneath(int dir_fd, const std::string& relative);

}  // namespace vantrel::platform
