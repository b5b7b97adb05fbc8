#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace vantrel::platform {

// One end of a TCP connection on this machine.
struct SocketEndpoint {
  bool ipv6 = false;
  // As the socket address holds it (network order); IPv4 uses the first 4.
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;  // host order
  bool operator==(const SocketEndpoint&) const = default;
};

// Who holds the client's socket of a connection accepted on loopback.
struct PeerOwner {
  enum class Outcome {
    Held,      // a process of `uid` holds the socket open
    Released,  // the socket is there but no process holds it any more (it
               // was closed; the kernel reports no owner, or uid 0, then)
    Unknown,   // not found, or the lookup failed (`problem` says why)
  };
  Outcome outcome = Outcome::Unknown;
  uint32_t uid = 0;  // with Held
  std::string problem;
};

// Finds who connected to a listening socket of this process. The kernel's
// socket table shows every user's sockets with the uid that opened them,
// so the owner of a loopback client is known before it is read from.
class SocketPeers {
 public:
  virtual ~SocketPeers() = default;
  // The owner of the other end of the accepted TCP connection `fd`, which
  // must be a loopback connection (the other end is on this machine).
  virtual PeerOwner owner_of_peer(int fd) = 0;
};

// The system's lookup: sock_diag (NETLINK_INET_DIAG) by the connection's
// exact addresses and ports, or /proc/net/tcp(6) where netlink is
// refused. Holds a netlink socket between calls; used by one thread at a
// time.
std::unique_ptr<SocketPeers> system_socket_peers();

// The effective uid of this process: the only owner whose connections
// Vantrel serves.
uint32_t effective_uid();

}  // namespace vantrel::platform
