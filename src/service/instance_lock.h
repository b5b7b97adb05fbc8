#pragma once
#include <optional>
#include <string>

#include "host/data_dir.h"

namespace vantrel::service {

// One Vantrel per user: an advisory lock on a file in the data folder,
// taken before a start touches any state (logs, settings, caches) and held
// until the process ends. The descriptor is closed on exec, so children
// (ssh masters, tunnels, browsers) never keep the lock alive.
class InstanceLock {
 public:
  enum class State { Held, HeldByAnother, Failed };

  // Creates the data folder (0700) when needed and tries the lock once.
  static InstanceLock acquire(const host::DataPaths& paths);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  State state() const { return state_; }
  // The data folder existed before this start made it for the lock file.
  bool data_dir_existed() const { return data_dir_existed_; }
  // Why the lock could not be tried (State::Failed).
  const std::string& error() const { return error_; }
  // The process id the holder wrote into the lock file, when readable.
  std::optional<long> holder_pid() const { return holder_pid_; }

 private:
  InstanceLock() = default;

  State state_ = State::Failed;
  int fd_ = -1;
  bool data_dir_existed_ = false;
  std::string error_;
  std::optional<long> holder_pid_;
};

}  // namespace vantrel::service
