// Who is at the other end of a loopback connection: the kernel's answer on
// real connections (ours, another user's, one already closed, IPv4 and
// IPv6), and the /proc socket table read from a capture.
#include "platform/socket_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "other_user.h"
#include "platform/socket_peer_table.h"
#include "test_support.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

SocketEndpoint v4(uint16_t port) {
  SocketEndpoint endpoint;
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  std::memcpy(endpoint.address.data(), &loopback, 4);
  endpoint.port = port;
  return endpoint;
}

SocketEndpoint v6(uint16_t port) {
  SocketEndpoint endpoint;
  endpoint.ipv6 = true;
  std::memcpy(endpoint.address.data(), &in6addr_loopback, 16);
  endpoint.port = port;
  return endpoint;
}

// tests/fixtures/sockets/tcp and tcp6: /proc/net/tcp{,6} of a little-endian
// machine, the lines of port 47391 (B91F) kept. Root listens there on
// 127.0.0.1 and ::1; uid 65534 holds a connection from port 52114 and one
// from [::1]:53386, and closed one from 52120 (FIN-WAIT-2, no inode);
// root holds one from 52130.
TEST(SocketPeerTable, FindsTheClientSocketOfAConnectionInACapturedTable) {
  if (htonl(1) == 1) GTEST_SKIP() << "the capture was written by a little-endian machine";
  const std::string tcp = testing::read_text(std::string(VANTREL_TEST_FIXTURES) + "/sockets/tcp");
  const std::string tcp6 = testing::read_text(std::string(VANTREL_TEST_FIXTURES) + "/sockets/tcp6");
  ASSERT_FALSE(tcp.empty());
  ASSERT_FALSE(tcp6.empty());
  using Outcome = PeerOwner::Outcome;
  struct Case {
    const char* what;
    const std::string& table;
    SocketEndpoint local, remote;
    Outcome outcome;
    uint32_t uid;
  };
  const Case cases[] = {
      {"another user's client", tcp, v4(52114), v4(47391), Outcome::Held, 65534},
      {"root's client", tcp, v4(52130), v4(47391), Outcome::Held, 0},
      {"the server's end of that connection", tcp, v4(47391), v4(52114), Outcome::Held, 0},
      {"a client that closed (uid column 0)", tcp, v4(52120), v4(47391), Outcome::Released, 0},
      {"no such connection", tcp, v4(52115), v4(47391), Outcome::Unknown, 0},
      {"the listener is no connection", tcp, v4(47391), v4(0), Outcome::Unknown, 0},
      {"another user's IPv6 client", tcp6, v6(53386), v6(47391), Outcome::Held, 65534},
      {"an IPv4 endpoint is not looked for among IPv6 lines", tcp6, v4(53386), v4(47391), Outcome::Unknown, 0},
      {"an empty table", "", v4(52114), v4(47391), Outcome::Unknown, 0},
  };
  for (const Case& c : cases) {
    PeerOwner owner = find_in_tcp_table(c.table, c.local, c.remote);
    EXPECT_EQ(owner.outcome, c.outcome) << c.what;
    if (c.outcome == Outcome::Held) {
      EXPECT_EQ(owner.uid, c.uid) << c.what;
    }
  }
}

TEST(SocketPeerTable, DamagedLinesAreNeverReadAsAnOwner) {
  const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (const char* line : {
           "   7: 0100007F:CB92 0100007F:B91F 01 00000000:00000000 00:00000000 00000000 65534\n",  // cut short
           "   7: 0100007F:CB92 0100007F:B91F 01 00000000:00000000 00:00000000 00000000 -1 0 116275\n",
           "   7: 0100007F:CB92 0100007F:B91F 01 00000000:00000000 00:00000000 00000000 6553x 0 116275\n",
           "   7: 0100007F:CB9 0100007F:B91F 01 00000000:00000000 00:00000000 00000000 65534 0 116275\n",
           "   7: 0100007FCB92 0100007F:B91F 01 00000000:00000000 00:00000000 00000000 65534 0 116275\n",
       }) {
    PeerOwner owner = find_in_tcp_table(heading + line, v4(0xCB92), v4(0xB91F));
    EXPECT_NE(owner.outcome, PeerOwner::Outcome::Held) << line;
  }
}

// A listening socket on loopback (IPv4 or IPv6) and connections to it.
class Loopback {
 public:
  explicit Loopback(bool ipv6) : ipv6_(ipv6) {
    listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = where(0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0)
      return;
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                       : reinterpret_cast<sockaddr_in&>(address).sin_port);
  }
  ~Loopback() { close(listener_); }

  int port() const { return port_; }
  sockaddr_storage where(int port) const { return testing::loopback_address(port, ipv6_); }
  // A client socket connected to the listener; -1 on failure.
  int connect_client() const {
    int fd = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = where(port_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int accept_one() const { return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  bool ipv6_;
  int listener_ = -1;
  int port_ = 0;
};

TEST(SocketPeers, TheKernelNamesTheUserBehindEachConnection) {
  VANTREL_NEEDS_ANOTHER_USER();
  auto peers = system_socket_peers();
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    Loopback server(ipv6);
    ASSERT_NE(server.port(), 0);
    // Ours.
    const int own = server.connect_client();
    ASSERT_GE(own, 0);
    const int own_accepted = server.accept_one();
    PeerOwner owner = peers->owner_of_peer(own_accepted);
    EXPECT_EQ(owner.outcome, PeerOwner::Outcome::Held) << owner.problem;
    EXPECT_EQ(owner.uid, effective_uid());

    // Another user's, held open until the test is done with it.
    const sockaddr_storage address = server.where(server.port());
    testing::OtherUserProcess other([&address](int report) {
      int fd = socket(address.ss_family, SOCK_STREAM, 0);
      int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      (void)!write(report, &connected, sizeof connected);
      pause();
    });
    int connected = 0;
    ASSERT_TRUE(other.report(connected, 5000ms));
    ASSERT_TRUE(connected);
    const int other_accepted = server.accept_one();
    owner = peers->owner_of_peer(other_accepted);
    EXPECT_EQ(owner.outcome, PeerOwner::Outcome::Held) << owner.problem;
    EXPECT_EQ(owner.uid, testing::kOtherUid);

    // Ours again, closed before it is looked up: nobody holds it, and as
    // root it would otherwise pass for ours (a closed socket shows uid 0).
    close(own);
    std::this_thread::sleep_for(50ms);
    owner = peers->owner_of_peer(own_accepted);
    EXPECT_EQ(owner.outcome, PeerOwner::Outcome::Released) << owner.problem;
    close(own_accepted);
    close(other_accepted);
  }
}

// The same table, read live: the parser agrees with the kernel's answer.
TEST(SocketPeers, TheLiveSocketTableAgreesWithTheKernel) {
  Loopback server(false);
  const int client = server.connect_client();
  ASSERT_GE(client, 0);
  const int accepted = server.accept_one();
  sockaddr_in client_address{};
  socklen_t size = sizeof client_address;
  getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &size);
  PeerOwner from_table = find_in_tcp_table(testing::read_text("/proc/net/tcp"), v4(ntohs(client_address.sin_port)),
                                           v4(static_cast<uint16_t>(server.port())));
  EXPECT_EQ(from_table.outcome, PeerOwner::Outcome::Held) << from_table.problem;
  EXPECT_EQ(from_table.uid, effective_uid());
  EXPECT_EQ(system_socket_peers()->owner_of_peer(accepted).uid, from_table.uid);
  close(client);
  close(accepted);
}

}  // namespace
}  // namespace vantrel::platform
