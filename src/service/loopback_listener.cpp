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

int bind_and_listen(int fd, int port, Loopback loopback) {
  int yes = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return errno;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (loopback == Loopback::V4) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof in;
  } else {
    // Only IPv6 connections: 127.0.0.1 has its own listener and its own
    // check of who listens there.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) return errno;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    in6.sin6_addr = in6addr_loopback;
    size = sizeof in6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return errno;
  if (listen(fd, kListenBacklog) != 0) return errno;
  return 0;
}

int bound_port(int fd, int asked) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return asked;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
}

const char* address_text(Loopback address) { return address == Loopback::V4 ? "127.0.0.1" : "[::1]"; }

}  // namespace

LoopbackListener LoopbackListener::open(int port, Loopback address) {
  int fd = socket(address == Loopback::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LoopbackListener(port, address, -1, errno);
  if (int error = bind_and_listen(fd, port, address); error != 0) {
    close(fd);
    return LoopbackListener(port, address, -1, error);
  }
  return LoopbackListener(bound_port(fd, port), address, fd, 0);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : port_(other.port_), address_(other.address_), fd_(other.fd_), error_(other.error_) {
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
        "Vantrel cannot start: another program{1} already listens on port {0} of {2} (it is not a "
        "Vantrel of yours for this home folder: that one would have been found running). No browser is "
        "opened, since that program could pose as Vantrel's sign-in page. Stop it, then start Vantrel again; "
        "`ss -ltnp 'sport = :{0}'` shows which program it is.",
        port_, which, address_text(address_));
  }
  return fmt::format("Vantrel cannot start: it cannot listen on {}:{}: {}.", address_text(address_), port_,
                     std::strerror(error_));
}

LoopbackPort LoopbackPort::open(int port) {
  LoopbackListener v4 = LoopbackListener::open(port, Loopback::V4);
  LoopbackListener v6 = LoopbackListener::open(v4.ok() ? v4.port() : port, Loopback::V6);
  return LoopbackPort(std::move(v4), std::move(v6));
}

bool LoopbackPort::ok() const { return v4_.ok() && (v6_.ok() || v6_.no_such_address()); }

std::vector<int> LoopbackPort::fds() const {
  std::vector<int> fds;
  for (const LoopbackListener* listener : {&v4_, &v6_})
    if (listener->ok()) fds.push_back(listener->fd());
  return fds;
}

std::string LoopbackPort::problem() const {
  if (!v4_.ok()) return v4_.problem();
  return ok() ? "" : v6_.problem();
}

}  // namespace vantrel::service
