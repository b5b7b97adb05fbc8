// A program of another user that listens on 6001 or 6002 first could pose
// as Vantrel's sign-in page: the start says so, opens no browser and
// prepares nothing.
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

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(PortHeld, AnotherProgramOnEitherPortStopsTheStartWithoutABrowser) {
  for (int port : {6001, 6002}) {
    SCOPED_TRACE(port);
    int squatter = listen_on(port);
    ASSERT_GE(squatter, 0) << "port " << port << " is not free for the test";
    testing::TempDir home;
    testing::ServiceProcess service(home.path());
    auto status = service.wait_exit(20s);
    close(squatter);
    ASSERT_TRUE(status) << service.output();
    EXPECT_NE(*status, 0);
    std::string said = service.output();
    const std::string expected = "Vantrel cannot start: another program (process " + std::to_string(getpid()) +
                                 ") already listens on port " + std::to_string(port) + " of 127.0.0.1";
    EXPECT_NE(said.find(expected), std::string::npos) << said;
    EXPECT_NE(said.find("No browser is opened"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(home.path() / "opened-url")) << "the browser was started";
    EXPECT_FALSE(fs::exists(home.path() / ".Vantrel" / "user" / "api-token")) << "the start went on";
  }
}

}  // namespace
}  // namespace vantrel
