#pragma once
// The remote user a system's commands run as, and the login host they go
// to now. Safe for concurrent use.
#include <mutex>
#include <string>

#include "comms/remote_communicator.h"

namespace vantrel::launcher {

class RemoteAccount {
 public:
  explicit RemoteAccount(comms::RemoteCommunicator& channel) : channel_(channel) {}

  std::string user() const;
  // Takes `user` as the system's login name; false (logged, nothing
  // changed) when it is neither empty nor a valid user name.
  bool set_user(const std::string& user);
  // The login host that commands go to now.
  std::string active_login_host() const;

 private:
  comms::RemoteCommunicator& channel_;
  mutable std::mutex mutex_;
  std::string user_;  // Guarded by mutex_
};

}  // namespace vantrel::launcher
