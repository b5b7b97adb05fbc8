#pragma once
// A child process of the test that listens on a loopback port of its own
// (or on a given one), for checks of who holds a port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel::testing {

// A listening socket on 127.0.0.1 (`port` 0: any free port); -1 on failure.
inline int listen_on_loopback(int port, int* bound_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *bound_port = ntohs(address.sin_port);
  return fd;
}

// A loopback port nothing listens on now (the kernel's pick, let go at
// once), with free ports above it as a rule; 0 when none could be had.
inline int unused_loopback_port() {
  int port = 0;
  const int fd = listen_on_loopback(0, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

// In a forked child of the test: the child is killed when the test dies,
// however it dies, so that a crashed test leaves no process holding a
// port. `parent` is the test's pid, read before the fork: a test that died
// before the prctl has already left the child an orphan.
inline void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

class ListeningChild {
 public:
  // Forks a child that listens on `port` (0: any free one) and waits to be
  // killed; `port()` is 0 when it could not listen.
  explicit ListeningChild(int port = 0) {
    int ready[2];
    if (pipe(ready) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      die_with_parent(parent);
      // Only async-signal-safe calls from here on: the test has threads.
      // Nothing of the test's own stays open here (its listening sockets
      // would be held by this process too): only the pipe, as descriptor 3.
      dup2(ready[1], 3);
      close_range(4, ~0U, 0);
      ready[1] = 3;
      int bound = 0;
      const int fd = listen_on_loopback(port, &bound);
      (void)!write(ready[1], &bound, sizeof bound);
      if (fd < 0) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    if (pid_ > 0 && read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(ready[0]);
  }
  ~ListeningChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;

  int pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vantrel::testing
