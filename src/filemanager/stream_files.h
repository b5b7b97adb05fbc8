#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::filemanager {

// The stream files of transfers ("stream_<n>.txt") in the file-manager
// folder: the only record of a copy's progress and outcome.

inline constexpr const char* kEndMarker = "<===== EOF =====>";
inline constexpr const char* kErrorMarker = "<===== Non 0 Return =====>";

// A name that stays inside the folder: no separator, not "." or "..".
bool is_plain_file_name(const std::string& name);

// Creates the next free "stream_<n>.txt" (n counted from the number of
// stream files present) in one create-if-absent step, so two transfers
// started at once never share one. Nothing when none can be created.
std::optional<std::filesystem::path> create_stream_file(const std::filesystem::path& folder);

// Every "stream_*.txt" of the folder, in listing order.
std::vector<std::string> list_stream_files(const std::filesystem::path& folder);

// Removes every stream file; failures are ignored (start-up clean-up).
void remove_all_stream_files(const std::filesystem::path& folder);

// True when the file ends with the success marker.
bool ends_with_success(const std::filesystem::path& stream_file);

}  // namespace vantrel::filemanager
