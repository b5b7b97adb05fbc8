#pragma once
#include <cerrno>
#include <string>
#include <vector>

namespace vantrel::service {

// The loopback addresses Vantrel serves on.
enum class Loopback { V4, V6 };  // 127.0.0.1, ::1

// A listening TCP socket on 127.0.0.1:`port` or [::1]:`port` (IPv6 only,
// never IPv4-mapped). SO_REUSEADDR (a restart binds at once, past the old
// connections' TIME_WAIT) but never SO_REUSEPORT, so no other socket can
// share the port and take a share of the connections. Closed on exec, so
// children never hold it. Owns the descriptor; movable, not copyable.
class LoopbackListener {
 public:
  // Binds and listens (port 0: a free port, which port() then tells); a
  // failure is kept as a value (see ok(), problem()).
  static LoopbackListener open(int port, Loopback address = Loopback::V4);

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }
  // Another program listens on the port already.
  bool port_taken() const { return error_ == EADDRINUSE; }
  // The machine has no such address: no ::1 configured, or no IPv6 at all.
  bool no_such_address() const { return error_ == EADDRNOTAVAIL || error_ == EAFNOSUPPORT; }
  // What the console says when !ok(): which port, and why.
  std::string problem() const;

 private:
  LoopbackListener(int port, Loopback address, int fd, int error)
      : port_(port), address_(address), fd_(fd), error_(error) {}

  int port_;
  Loopback address_;
  int fd_;
  int error_;  // errno of the step that failed, 0 while listening
};

// Both listeners of one port: 127.0.0.1, and [::1] wherever the machine
// has ::1. A browser asked for "localhost" may try ::1 first, and another
// user who held [::1] on our port would be served that tab; so holding
// both is part of holding the port.
class LoopbackPort {
 public:
  // Port 0: a free port on 127.0.0.1, and the same number on ::1.
  static LoopbackPort open(int port);

  // Every listener it needs is listening.
  bool ok() const;
  int port() const { return v4_.port(); }
  // The listening sockets, for one accept loop.
  std::vector<int> fds() const;
  // What the console says when !ok().
  std::string problem() const;

 private:
  LoopbackPort(LoopbackListener v4, LoopbackListener v6) : v4_(std::move(v4)), v6_(std::move(v6)) {}

  LoopbackListener v4_;
  LoopbackListener v6_;  // not ok() and no_such_address() where there is no ::1
};

}  // namespace vantrel::service
