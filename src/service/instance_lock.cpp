#include "service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace vantrel::service {
namespace {

std::optional<long> read_pid(int fd) {
  char buffer[32] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  long pid = std::strtol(buffer, &end, 10);
  if (end == buffer || pid <= 0) return std::nullopt;
  return pid;
}

// The pid makes the second start's message name the running instance; a
// lock file that cannot take it is on a full or failing disk, where the
// start would fail later in a worse place.
std::optional<std::string> write_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return std::strerror(errno);
  const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  if (written < 0) return std::strerror(errno);
  if (static_cast<size_t>(written) != text.size()) return "the disk took only part of the process id";
  return std::nullopt;
}

std::string lock_failure(const host::DataPaths& paths, const std::string& step, const std::string& reason) {
  return "cannot " + step + " the instance lock " + paths.INSTANCE_LOCK_FILE.string() + " (" + reason + ")";
}

}  // namespace

InstanceLock InstanceLock::acquire(const host::DataPaths& paths) {
  InstanceLock lock;
  lock.data_dir_existed_ = std::filesystem::is_directory(paths.DATA_DIR);
  if (!lock.data_dir_existed_)
    if (auto error = platform::make_private_folder(paths.DATA_DIR)) {
      lock.error_ = "cannot make the data folder: " + *error;
      return lock;
    }
  // Opening an existing lock file changes nothing in it, so a second start
  // leaves the running instance's files as they were. A link planted in
  // its place is never followed.
  lock.fd_ = platform::open_private_file(paths.INSTANCE_LOCK_FILE, O_RDWR | O_NOFOLLOW);
  if (lock.fd_ < 0) {
    lock.error_ = lock_failure(paths, "open", std::strerror(errno));
    return lock;
  }
  int taken;
  do taken = ::flock(lock.fd_, LOCK_EX | LOCK_NB);
  while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    if (errno == EWOULDBLOCK) {
      lock.state_ = State::HeldByAnother;
      lock.holder_pid_ = read_pid(lock.fd_);
    } else {
      lock.error_ = lock_failure(paths, "take", std::strerror(errno));
    }
    return lock;
  }
  if (auto error = write_pid(lock.fd_)) {
    lock.error_ = lock_failure(paths, "write", *error);
    return lock;
  }
  // A tree left open by an older version is closed to other users now.
  if (lock.data_dir_existed_)
    if (auto error = platform::make_private_folder(paths.DATA_DIR)) {
      lock.error_ = "cannot close the data folder to other users: " + *error;
      return lock;
    }
  lock.state_ = State::Held;
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : state_(other.state_),
      fd_(other.fd_),
      data_dir_existed_(other.data_dir_existed_),
      error_(std::move(other.error_)),
      holder_pid_(other.holder_pid_) {
  other.fd_ = -1;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vantrel::service
