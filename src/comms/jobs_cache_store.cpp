#include "comms/jobs_cache_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "host/data_dir.h"
#include "platform/files.h"

namespace vantrel::comms {

namespace fs = std::filesystem;

namespace {

// Holds an exclusive or shared flock on the side-car lock file for its
// lifetime. Opened per transaction: a descriptor inherited through fork
// would share the lock with the parent instead of excluding it.
class SideCarLock {
 public:
  SideCarLock(const fs::path& data_file, int operation) {
    const std::string name = data_file.string() + ".lock";
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw platform::JsonFileError(fmt::format("{}: {}", name, std::strerror(errno)));
    while (::flock(fd_, operation) != 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd_);
      throw platform::JsonFileError(fmt::format("{}: cannot lock: {}", name, std::strerror(saved)));
    }
  }
  ~SideCarLock() { ::close(fd_); }  // closing releases the lock

  // A count of the writes made through this lock file. Device, inode, size
  // and a coarse mtime can repeat after a rename; the count cannot.
  uint64_t generation() const {
    uint64_t value = 0;
    if (::pread(fd_, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return 0;
    return value;
  }
  void set_generation(uint64_t value) const {
    if (::pwrite(fd_, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return;
  }
  SideCarLock(const SideCarLock&) = delete;
  SideCarLock& operator=(const SideCarLock&) = delete;

 private:
  int fd_ = -1;
};

// The rename is only durable once the folder's entry is on disk too.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void append_member(Json& object, const std::string& key, Json value) {
  auto& members = object.get_ref<Json::object_t&>();
  static_cast<Json::object_t::Container&>(members).emplace_back(key, std::move(value));
}

JobsCacheStore& JobsCacheStore::of(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::unique_ptr<JobsCacheStore>> stores;
  std::lock_guard lock(registry_mutex);
  auto& store = stores[path];
  if (!store) store = std::make_unique<JobsCacheStore>(path);
  return *store;
}

JobsCacheStore::JobsCacheStore(fs::path path) : path_(std::move(path)) {}

bool JobsCacheStore::Identity::operator==(const Identity& other) const {
  return generation == other.generation && dev == other.dev && ino == other.ino && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec;
}

std::optional<JobsCacheStore::Identity> JobsCacheStore::identity_of(const fs::path& path, uint64_t generation) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  return Identity{generation, facts.st_dev, facts.st_ino, facts.st_size, facts.st_mtim};
}

bool JobsCacheStore::load(uint64_t generation, Unreadable unreadable) {
  auto now = identity_of(path_, generation);
  if (now && identity_ && *now == *identity_) return true;
  identity_.reset();
  try {
    content_ = platform::read_json_file(path_);
  } catch (const platform::JsonFileError&) {
    if (unreadable == Unreadable::Throw) throw;
    content_ = nullptr;
    return false;
  }
  identity_ = now;
  return true;
}

// Only writers holding the side-car lock make temporaries, and we hold it:
// any temporary still there belongs to a writer that died mid-write.
void JobsCacheStore::remove_stale_temporaries() const {
  const std::string prefix = "." + path_.filename().string() + ".tmp";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

void JobsCacheStore::write(uint64_t generation) {
  const std::string text = content_.dump(1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  remove_stale_temporaries();
  if (auto error = platform::write_file_atomically(path_, text, 0600)) throw platform::JsonFileError(*error);
  sync_folder(path_.parent_path());
  identity_ = identity_of(path_, generation);
}

void JobsCacheStore::transact(const std::function<Change(Json& content)>& change,
                              const std::function<void(const Json& content)>& committed, Unreadable unreadable) {
  std::lock_guard lock(host::file_locks().JOBS_CACHE_LOCK);
  SideCarLock file_lock(path_, LOCK_EX);
  const uint64_t generation = file_lock.generation();
  load(generation, unreadable);
  try {
    if (change(content_) == Change::Write) {
      // Counted before the rename: a reader never trusts memory across it.
      file_lock.set_generation(generation + 1);
      write(generation + 1);
    }
  } catch (...) {
    identity_.reset();  // content_ may be half changed: read the file next time
    throw;
  }
  if (committed) committed(content_);
}

uint64_t JobsCacheStore::writes() {
  std::lock_guard lock(host::file_locks().JOBS_CACHE_LOCK);
  return SideCarLock(path_, LOCK_SH).generation();
}

void JobsCacheStore::read(const std::function<void(const Json& content)>& read) {
  std::lock_guard lock(host::file_locks().JOBS_CACHE_LOCK);
  SideCarLock file_lock(path_, LOCK_SH);
  load(file_lock.generation(), Unreadable::Throw);
  read(content_);
}

}  // namespace vantrel::comms
