// Who listens on a port, read from the system's socket tables: a socket
// held by a child process of the test against one held by the test itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "listening_child.h"
#include "platform/port_owners.h"

namespace vantrel::platform {
namespace {

using testing::ListeningChild;

// A port on which nothing listens (bound and closed again).
int closed_port() {
  int port = 0;
  const int fd = testing::listen_on_loopback(0, &port);
  close(fd);
  return port;
}

TEST(PortOwners, TheListenerIsTheChildOrTheTestItself) {
  ListeningChild child;
  ASSERT_NE(child.port(), 0);
  EXPECT_EQ(port_listener(child.port(), child.pid()), PortListener::Process);
  EXPECT_EQ(port_listener(child.port(), getpid()), PortListener::Other);
  EXPECT_EQ(port_listener(child.port(), 0), PortListener::Other) << "a listener of unknown process is another's";

  int own_port = 0;
  const int own = testing::listen_on_loopback(0, &own_port);
  ASSERT_GE(own, 0);
  EXPECT_EQ(port_listener(own_port, getpid()), PortListener::Process);
  EXPECT_EQ(port_listener(own_port, child.pid()), PortListener::Other);
  close(own);
  EXPECT_EQ(port_listener(own_port, getpid()), PortListener::None);
  EXPECT_EQ(port_listener(closed_port(), child.pid()), PortListener::None);
  EXPECT_EQ(port_listener(0, getpid()), PortListener::None);
}

// A connection on the port is no listener: a client's socket (whose
// remote port it is) and the accepted one both leave the answer alone.
TEST(PortOwners, ConnectionsDoNotCount) {
  ListeningChild child;
  ASSERT_NE(child.port(), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(child.port()));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(port_listener(child.port(), child.pid()), PortListener::Process);
  close(client);
}

// The same port on ::1 held by somebody else: a browser that tries ::1
// first would reach them, so the port is not wholly the child's.
TEST(PortOwners, AnIpv6ListenerOfAnotherProcessMakesThePortAnothers) {
  ListeningChild child;
  ASSERT_NE(child.port(), 0);
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int error = fd < 0 ? errno : 0;
  int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(child.port()));
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    close(fd);
  }
  if (error != 0) {
    // Only a machine without ::1 is a reason to pass over it: a port held
    // already is a fault of the test's set-up, never a pass.
    ASSERT_TRUE(error == EADDRNOTAVAIL || error == EAFNOSUPPORT) << "[::1]:" << child.port() << ": " << strerror(error);
    const char* required = std::getenv("VANTREL_REQUIRE_PEERS");
    if (required && std::string(required) == "1") FAIL() << "no IPv6 loopback on this machine";
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(port_listener(child.port(), child.pid()), PortListener::Other);
  EXPECT_EQ(port_listener(child.port(), getpid()), PortListener::Other);
  close(fd);
  EXPECT_EQ(port_listener(child.port(), child.pid()), PortListener::Process);
}

}  // namespace
}  // namespace vantrel::platform
