#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel::service {

// The file `relative` under `root`, or nothing when the name climbs out of
// it (".." parts, an absolute name, a link pointing elsewhere) or is not a
// regular file.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root,
                                                         const std::string& relative);

// The Content-Type for a file name's extension.
std::string content_type_for(const std::filesystem::path& file);

// One file's answer: its bytes and Content-Type.
struct StaticFile {
  std::shared_ptr<const std::string> bytes;
  std::string content_type;
};

// The files under one folder, served by name with the same rule as
// resolve_static_file. The folder is opened once (on the first request
// that finds it); small files are kept in memory and read again when their
// size, modification time or identity changes. Safe for concurrent use.
class StaticFiles {
 public:
  static constexpr off_t kCachedFileLimit = 1 << 20;

  explicit StaticFiles(std::filesystem::path root);
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // The file, or nothing when resolve_static_file would refuse the name,
  // the file is missing or cannot be read.
  std::optional<StaticFile> find(const std::string& relative);

 private:
  struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0;
    bool operator==(const Version&) const = default;
  };
  struct Entry {
    Version version;
    StaticFile file;
  };

  int root_fd();
  std::optional<StaticFile> find_slowly(const std::string& relative);
  std::optional<StaticFile> from_descriptor(int fd, const std::string& relative);

  const std::filesystem::path root_;  // Constant after construction
  std::mutex mutex_;
  int root_fd_ = -1;                                 // Guarded by mutex_
  std::unordered_map<std::string, Entry> cache_;     // Guarded by mutex_
};

}  // namespace vantrel::service
