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

void write_pid(int fd) {
  std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) < 0) {
    // The pid only makes the second start's message friendlier.
  }
}

}  // namespace

InstanceLock InstanceLock::acquire(const host::DataPaths& paths) {
  InstanceLock lock;
  lock.data_dir_existed_ = std::filesystem::is_directory(paths.DATA_DIR);
  if (!lock.data_dir_existed_)
    if (auto error = platform::make_private_folder(paths.DATA_DIR)) {
      lock.error_ = *error;
      return lock;
    }
  // Opening an existing lock file changes nothing in it, so a second start
  // leaves the running instance's files as they were.
  lock.fd_ = platform::open_private_file(paths.INSTANCE_LOCK_FILE, O_RDWR);
  if (lock.fd_ < 0) {
    lock.error_ = paths.INSTANCE_LOCK_FILE.string() + ": " + std::strerror(errno);
    return lock;
  }
  if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      lock.state_ = State::HeldByAnother;
      lock.holder_pid_ = read_pid(lock.fd_);
    } else {
      lock.error_ = paths.INSTANCE_LOCK_FILE.string() + ": " + std::strerror(errno);
    }
    return lock;
  }
  lock.state_ = State::Held;
  write_pid(lock.fd_);
  // A tree left open by an older version is closed to other users now.
  if (lock.data_dir_existed_) platform::make_private_folder(paths.DATA_DIR);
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
