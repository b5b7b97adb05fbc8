#include "service/loopback_listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/port_owners.h"

namespace vantrel::service {
namespace {

// Deep enough that a burst of connections waits for the accept loop
// instead of being refused by the kernel; the kernel caps it at somaxconn.
constexpr int kListenBacklog = 1024;

int bind_and_listen(int fd, int port) {
  int yes = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
  if (listen(fd, kListenBacklog) != 0) return errno;
  return 0;
}

}  // namespace

LoopbackListener LoopbackListener::open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LoopbackListener(port, -1, errno);
  if (int error = bind_and_listen(fd, port); error != 0) {
    close(fd);
    return LoopbackListener(port, -1, error);
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port = ntohs(bound.sin_port);
  return LoopbackListener(port, fd, 0);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : port_(other.port_), fd_(other.fd_), error_(other.error_) {
  other.fd_ = -1;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

// A program that holds our port could serve a page that looks like
// Vantrel's sign-in; the user is told, and nothing is opened on it. Our
// own running Vantrel never gets here: its instance lock sends a second
// start to it before any port is tried.
std::string LoopbackListener::problem() const {
  if (ok()) return "";
  if (port_taken()) {
    // Only processes of this user can be named; another user's stay unseen.
    std::vector<int> holders = platform::processes_holding_port(port_);
    std::string which = holders.empty() ? "" : fmt::format(" (process {})", fmt::join(holders, ", "));
    return fmt::format(
        "Vantrel cannot start: another program{1} already listens on port {0} of 127.0.0.1 (it is not a "
        "Vantrel of yours for this home folder: that one would have been found running). No browser is "
        "opened, since that program could pose as Vantrel's sign-in page. Stop it, then start Vantrel again; "
        "`ss -ltnp 'sport = :{0}'` shows which program it is.",
        port_, which);
  }
  return fmt::format("Vantrel cannot start: it cannot listen on 127.0.0.1:{}: {}.", port_, std::strerror(error_));
}

}  // namespace vantrel::service
