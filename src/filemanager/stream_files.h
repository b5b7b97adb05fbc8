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

// What the copies of an earlier run left (start-up clean-up): finished
// copies go; a copy that failed stays, so that its upload can still be
// resumed; a copy that run never saw end (the program was ended in the
// middle) is ended as a failure that says so, and stays as well.
// Failures are ignored.
void settle_stream_files_of_earlier_run(const std::filesystem::path& folder);

// The line that ends a copy cut short by the end of the program.
inline constexpr const char* kCutShortByEnd = "The copy stopped when Vantrel ended before it finished.";

// True when the file ends with the success marker.
bool ends_with_success(const std::filesystem::path& stream_file);
// True when the file ends with the failure marker.
bool ends_with_failure(const std::filesystem::path& stream_file);

}  // namespace vantrel::filemanager
