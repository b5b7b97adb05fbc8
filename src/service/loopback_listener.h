#pragma once
#include <cerrno>
#include <string>

namespace vantrel::service {

// A listening TCP socket on 127.0.0.1:`port`, the only address Vantrel
// serves on. SO_REUSEADDR (a restart binds at once, past the old
// connections' TIME_WAIT) but never SO_REUSEPORT, so no other socket can
// share the port and take a share of the connections. Closed on exec, so
// children never hold it. Owns the descriptor; movable, not copyable.
class LoopbackListener {
 public:
  // Binds and listens (port 0: a free port, which port() then tells); a
  // failure is kept as a value (see ok(), problem()).
  static LoopbackListener open(int port);

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }
  // Another program listens on the port already.
  bool port_taken() const { return error_ == EADDRINUSE; }
  // What the console says when !ok(): which port, and why.
  std::string problem() const;

 private:
  LoopbackListener(int port, int fd, int error) : port_(port), fd_(fd), error_(error) {}

  int port_;
  int fd_;
  int error_;  // errno of the step that failed, 0 while listening
};

}  // namespace vantrel::service
