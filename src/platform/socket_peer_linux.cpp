#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/files.h"
#include "platform/socket_peer.h"
#include "platform/socket_peer_table.h"
#include "platform/unique_fd.h"

namespace vantrel::platform {
namespace {

// The kernel answers a netlink request before sendto returns; the wait is
// only a bound for a kernel that never does.
constexpr int kReplyWaitMs = 200;

struct ConnectionEnds {
  SocketEndpoint ours, peer;
};

std::optional<SocketEndpoint> endpoint_of(const sockaddr_storage& address) {
  SocketEndpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(endpoint.address.data(), &in.sin_addr, 4);
    endpoint.port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    endpoint.ipv6 = true;
    std::memcpy(endpoint.address.data(), &in6.sin6_addr, 16);
    endpoint.port = ntohs(in6.sin6_port);
  } else {
    return std::nullopt;
  }
  return endpoint;
}

std::optional<ConnectionEnds> ends_of(int fd) {
  sockaddr_storage ours{}, peer{};
  socklen_t ours_size = sizeof ours, peer_size = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
    return std::nullopt;
  std::optional<SocketEndpoint> ours_end = endpoint_of(ours), peer_end = endpoint_of(peer);
  if (!ours_end || !peer_end || ours_end->ipv6 != peer_end->ipv6) return std::nullopt;
  return ConnectionEnds{*ours_end, *peer_end};
}

PeerOwner unknown(std::string problem) { return {PeerOwner::Outcome::Unknown, 0, std::move(problem)}; }

// The client's socket has the connection's addresses the other way round:
// its local end is our peer.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest request_for(const ConnectionEnds& ends, uint32_t sequence) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, not a dump
  message.header.nlmsg_seq = sequence;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = ends.ours.ipv6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_sport = htons(ends.peer.port);
  request.id.idiag_dport = htons(ends.ours.port);
  const std::size_t size = ends.ours.ipv6 ? 16 : 4;
  std::memcpy(request.id.idiag_src, ends.peer.address.data(), size);
  std::memcpy(request.id.idiag_dst, ends.ours.address.data(), size);
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

// The kernel's answer about the client's socket. A lookup by addresses
// falls back to a listening socket on the same port when the connection
// is gone, so only an answer with both ports of our connection counts.
PeerOwner owner_in(const inet_diag_msg& answer, const ConnectionEnds& ends) {
  if (answer.idiag_state == TCP_LISTEN || answer.id.idiag_sport != htons(ends.peer.port) ||
      answer.id.idiag_dport != htons(ends.ours.port))
    return unknown("the kernel named another socket");
  // A closed socket in FIN-WAIT or TIME-WAIT has no inode (and uid 0).
  if (answer.idiag_inode == 0) return {PeerOwner::Outcome::Released, 0, ""};
  return {PeerOwner::Outcome::Held, answer.idiag_uid, ""};
}

class SystemSocketPeers final : public SocketPeers {
 public:
  PeerOwner owner_of_peer(int fd) override {
    std::optional<ConnectionEnds> ends = ends_of(fd);
    if (!ends) return unknown(std::string("the connection's addresses: ") + std::strerror(errno));
    PeerOwner owner = ask_kernel(*ends);
    // Before sock_diag has ever found a socket, "not found" may mean that
    // it cannot look at TCP here at all: the table decides instead.
    if (owner.outcome != PeerOwner::Outcome::Unknown || diag_found_before_) return owner;
    return read_table(*ends);
  }

 private:
  PeerOwner ask_kernel(const ConnectionEnds& ends);
  PeerOwner read_reply(const ConnectionEnds& ends, uint32_t sequence);
  static PeerOwner read_table(const ConnectionEnds& ends);

  UniqueFd netlink_;
  uint32_t sequence_ = 0;
  bool diag_found_before_ = false;
};

PeerOwner SystemSocketPeers::ask_kernel(const ConnectionEnds& ends) {
  if (!netlink_.valid()) netlink_.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_INET_DIAG));
  if (!netlink_.valid()) return unknown(std::string("sock_diag: ") + std::strerror(errno));
  DiagRequest message = request_for(ends, ++sequence_);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    netlink_.reset();
    return unknown(std::string("sock_diag: ") + std::strerror(errno));
  }
  PeerOwner owner = read_reply(ends, sequence_);
  if (owner.outcome != PeerOwner::Outcome::Unknown) diag_found_before_ = true;
  return owner;
}

PeerOwner SystemSocketPeers::read_reply(const ConnectionEnds& ends, uint32_t sequence) {
  alignas(nlmsghdr) char buffer[8192];
  while (true) {
    pollfd ready{netlink_.get(), POLLIN, 0};
    int polled = poll(&ready, 1, kReplyWaitMs);
    if (polled < 0 && errno == EINTR) continue;
    ssize_t n = polled == 1 ? recv(netlink_.get(), buffer, sizeof buffer, MSG_DONTWAIT) : -1;
    if (n < 0) {
      netlink_.reset();  // a late answer must not be read as the next one's
      return unknown("sock_diag gave no answer");
    }
    int left = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != sequence) continue;  // an answer to an earlier, abandoned request
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return unknown(std::string("sock_diag: ") + std::strerror(-error->error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return unknown("sock_diag: an answer of another kind");
      return owner_in(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)), ends);
    }
  }
}

PeerOwner SystemSocketPeers::read_table(const ConnectionEnds& ends) {
  const char* table = ends.ours.ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  std::optional<std::string> text = read_file(table);
  if (!text) return unknown(std::string("cannot read ") + table);
  return find_in_tcp_table(*text, ends.peer, ends.ours);
}

}  // namespace

std::unique_ptr<SocketPeers> system_socket_peers() { return std::make_unique<SystemSocketPeers>(); }

uint32_t effective_uid() { return geteuid(); }

}  // namespace vantrel::platform
