/*
 * Creates, lists and settles the stream files of a folder. Creation and the start-up clean-up both
 * find the files through list_stream_files, and the last bytes of a file, compared by ends_with,
 * tell its outcome.
 */
#include "filemanager/stream_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace vantrel::filemanager {

namespace fs = std::filesystem;

bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Two dots in a row are refused anywhere, even in "a..b".
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

namespace {

bool is_stream_file_name(const std::string& name) {
  // The prefix and suffix take 11 characters, so at least one must stand between them; it need not
  // be a digit.
  return name.size() > 11 && name.starts_with("stream_") && name.ends_with(".txt");
}

}  // namespace

std::vector<std::string> list_stream_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty list, not an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (is_stream_file_name(name)) names.push_back(name);
  }
  return names;
}

std::optional<fs::path> create_stream_file(const fs::path& folder) {
  const size_t present = list_stream_files(folder).size();
  // The count is only a first guess: with files 1, 3 and 4 present it tries 4, finds it taken and
  // creates 5.
  for (size_t n = present + 1; n <= present + 100000; ++n) {
    const fs::path candidate = folder / ("stream_" + std::to_string(n) + ".txt");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another number; a missing folder or a full disk would fail for
    // the next one too.
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

namespace {

bool ends_with(const fs::path& stream_file, const std::string& marker) {
  std::ifstream in(stream_file, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A file that could not be opened has size -1 here and so counts as not ending with the marker.
  if (size < static_cast<std::streamoff>(marker.size())) return false;
  in.seekg(size - static_cast<std::streamoff>(marker.size()));
  std::string tail(marker.size(), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return tail == marker;
}

}  // namespace

// Must run before new transfers start, since a copy still running has no marker and would be ended
// as a failure.
void settle_stream_files_of_earlier_run(const fs::path& folder) {
  for (const std::string& name : list_stream_files(folder)) {
    const fs::path file = folder / name;
    std::error_code ec;
    if (ends_with_success(file)) {
      fs::remove(file, ec);
    } else if (!ends_with_failure(file)) {
      // The copy's own output may have stopped in the middle of a line.
      const bool line_open = fs::file_size(file, ec) > 0 && !ends_with(file, "\n");
      // The marker goes last with no line break after it, because ends_with compares the very last
      // bytes; the next start then leaves the file alone.
      std::ofstream(file, std::ios::app | std::ios::binary)
          << (line_open ? "\n" : "") << kCutShortByEnd << "\n" << kErrorMarker << std::flush;
    }
  }
}

bool ends_with_success(const fs::path& stream_file) { return ends_with(stream_file, kEndMarker); }

bool ends_with_failure(const fs::path& stream_file) { return ends_with(stream_file, kErrorMarker); }

}  // namespace vantrel::filemanager
