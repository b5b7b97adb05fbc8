// A program of another user that listens on 6001 or 6002 first, on
// 127.0.0.1 or on ::1 (where a browser asked for "localhost" may go
// first), could pose as Vantrel's sign-in page: the start says so, opens
// no browser and prepares nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "service_process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int listen_on(int port, bool ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage address{};
  if (ipv6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    in6.sin6_addr = in6addr_loopback;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

TEST(PortHeld, AnotherProgramOnEitherPortAndAddressStopsTheStartWithoutABrowser) {
  struct Case {
    int port;
    bool ipv6;
    const char* address;
  };
  for (const Case& c : {Case{6001, false, "127.0.0.1"}, Case{6002, false, "127.0.0.1"}, Case{6001, true, "[::1]"},
                        Case{6002, true, "[::1]"}}) {
    const int port = c.port;
    SCOPED_TRACE(std::to_string(port) + " on " + c.address);
    int squatter = listen_on(port, c.ipv6);
    // Without ::1 nobody can hold it, and Vantrel does not listen there.
    if (squatter < 0 && c.ipv6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) continue;
    ASSERT_GE(squatter, 0) << "port " << port << " of " << c.address << " is not free for the test";
    testing::TempDir home;
    testing::ServiceProcess service(home.path());
    auto status = service.wait_exit(20s);
    close(squatter);
    ASSERT_TRUE(status) << service.output();
    EXPECT_NE(*status, 0);
    std::string said = service.output();
    const std::string expected = "Vantrel cannot start: another program (process " + std::to_string(getpid()) +
                                 ") already listens on port " + std::to_string(port) + " of " + c.address;
    EXPECT_NE(said.find(expected), std::string::npos) << said;
    EXPECT_NE(said.find("No browser is opened"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(home.path() / "opened-url")) << "the browser was started";
    EXPECT_FALSE(fs::exists(home.path() / ".Vantrel" / "user" / "api-token")) << "the start went on";
  }
}

}  // namespace
}  // namespace vantrel
