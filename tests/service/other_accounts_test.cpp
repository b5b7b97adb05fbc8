// Any local account can connect to 6001 and 6002, on 127.0.0.1 and ::1.
// Only the user's own processes are served: another account's connection
// is closed before a byte of it is read or answered, however many it
// opens, and the user loses nothing meanwhile.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "../unit/other_user.h"
#include "guard_support.h"
#include "tab_socket.h"
#include "token_client.h"

// A namespace of its own: the combined-batch build puts this file beside
// the idle flood test, whose constants have the same names.
namespace vantrel::other_accounts {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPorts[] = {6001, 6002};

int connect_to(int port, bool ipv6, bool nonblocking = false) {
  const sockaddr_storage address = testing::loopback_address(port, ipv6);
  int fd = socket(address.ss_family, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads until the server closes (at most 5 s); the
// bytes answered, -1 when it could not connect.
int bytes_answered(int port, bool ipv6, const char* request, std::size_t size) {
  int fd = connect_to(port, ipv6);
  if (fd < 0) return -1;
  send(fd, request, size, MSG_NOSIGNAL);
  int answered = 0;
  char buffer[512];
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 5000) == 1;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answered += static_cast<int>(n);
  }
  close(fd);
  return answered;
}

// The console lines (the same records as the log file) that tell of
// refused connections of the other account on `port`.
std::size_t refusal_lines(const std::string& console, int port) {
  std::size_t lines = 0;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);)
    if (line.find("connections of another user refused") != std::string::npos &&
        line.find(" port=" + std::to_string(port) + " ") != std::string::npos &&
        line.find(" uid=" + std::to_string(testing::kOtherUid) + " ") != std::string::npos)
      ++lines;
  return lines;
}

TEST(OtherAccounts, BothAddressesServeTheUserAndAnswerAnotherAccountNothing) {
  VANTREL_NEEDS_ANOTHER_USER();
  testing::TempDir home;
  auto service = testing::start_service(home.path());
  ASSERT_TRUE(testing::wait_for_port(6002));
  const std::string token = service->token();

  // The user, over ::1 as over 127.0.0.1.
  int own = connect_to(6001, true);
  ASSERT_GE(own, 0) << "nothing listens on [::1]:6001";
  timeval limit{10, 0};
  setsockopt(own, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET /platform HTTP/1.1\r\nHost: [::1]:6001\r\nX-Vantrel-Token: " + token +
                              "\r\nConnection: close\r\n\r\n";
  send(own, request.data(), request.size(), MSG_NOSIGNAL);
  char status[13] = {};
  EXPECT_EQ(recv(own, status, 12, MSG_WAITALL), 12);
  EXPECT_STREQ(status, "HTTP/1.1 200");
  close(own);
  own = connect_to(6002, true);
  EXPECT_TRUE(testing::tab_connects(own, token, "[::1]:6002")) << "a tab could not connect over ::1";
  close(own);

  // Another account: requests that need no token (the UI's files, a
  // handshake's refusal), on both ports and both addresses.
  struct Answered {
    int bytes[2][2];  // [port][ipv6]
  };
  testing::OtherUserProcess other([](int report) {
    static const char page[] = "GET /ui/index.html HTTP/1.1\r\nHost: 127.0.0.1:6001\r\n\r\n";
    static const char handshake[] = "GET /connect HTTP/1.1\r\nHost: 127.0.0.1:6002\r\n\r\n";
    Answered answered{};
    for (int ipv6 = 0; ipv6 < 2; ++ipv6) {
      answered.bytes[0][ipv6] = bytes_answered(6001, ipv6, page, sizeof page - 1);
      answered.bytes[1][ipv6] = bytes_answered(6002, ipv6, handshake, sizeof handshake - 1);
    }
    (void)!write(report, &answered, sizeof answered);
  });
  Answered answered{};
  ASSERT_TRUE(other.report(answered, 30s));
  for (int port = 0; port < 2; ++port)
    for (int ipv6 = 0; ipv6 < 2; ++ipv6)
      EXPECT_EQ(answered.bytes[port][ipv6], 0) << kPorts[port] << (ipv6 ? " over ::1" : " over 127.0.0.1");
  // The same page for the user, as a check that the request was a good one.
  EXPECT_EQ(testing::status_of(testing::raw_exchange(6001, "GET /ui/index.html HTTP/1.1\r\nHost: 127.0.0.1:6001\r\n"
                                                           "Connection: close\r\n\r\n")),
            200);
  for (int port : kPorts) {
    for (int i = 0; i < 100 && refusal_lines(service->output(), port) == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(refusal_lines(service->output(), port), 1u) << port << ":\n" << service->output();
  }
}

// Root is one more account when Vantrel runs as a user: its connections
// are refused like any other's, and the user's are served.
TEST(OtherAccounts, RootIsAnotherAccountWhenVantrelRunsAsAUser) {
  VANTREL_NEEDS_ANOTHER_USER();
  testing::TempDir home;
  testing::write_text(home.path() / ".Vantrel" / "user" / "user.json", R"({"threshold": 600})");
  for (const auto& entry : fs::recursive_directory_iterator(home.path()))
    ASSERT_EQ(chown(entry.path().c_str(), testing::kOtherUid, testing::kOtherUid), 0);
  ASSERT_EQ(chown(home.path().c_str(), testing::kOtherUid, testing::kOtherUid), 0);
  const fs::path as_user = home.path() / "as-user";
  testing::write_text(as_user, "#!/bin/sh\nexec setpriv --reuid=" + std::to_string(testing::kOtherUid) +
                                   " --regid=" + std::to_string(testing::kOtherUid) + " --clear-groups '" +
                                   testing::program_under_test() + "' \"$@\"\n");
  fs::permissions(as_user, fs::perms(0755));
  std::unique_ptr<testing::ServiceProcess> service;
  {
    testing::ScopedEnv binary("VANTREL_TEST_BINARY", as_user.c_str());
    service = std::make_unique<testing::ServiceProcess>(home.path());
  }
  ASSERT_TRUE(testing::wait_for_port(6001)) << service->output();
  static const char page[] = "GET /ui/index.html HTTP/1.1\r\nHost: 127.0.0.1:6001\r\nConnection: close\r\n\r\n";
  testing::OtherUserProcess user([](int report) {
    int answered = bytes_answered(6001, false, page, sizeof page - 1);
    (void)!write(report, &answered, sizeof answered);
  });
  int user_answered = 0;
  ASSERT_TRUE(user.report(user_answered, 30s));
  EXPECT_GT(user_answered, 0) << "the user's own request was not answered:\n" << service->output();
  for (bool ipv6 : {false, true})
    EXPECT_EQ(bytes_answered(6001, ipv6, page, sizeof page - 1), 0) << "root was answered over " << (ipv6 ? "::1" : "127.0.0.1");
  for (int i = 0; i < 100 && service->output().find("refused port=6001 refused=1 uid=0 ") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(service->output().find("connections of another user refused port=6001 refused=1 uid=0 "), std::string::npos)
      << service->output();
}

// The other account's flood: kPerPort connections to each port (half over
// ::1), each opened again as soon as it is closed, until released. It
// says once it has opened the first round, and at the end what it saw.
constexpr int kPerPort = 1600;
struct FloodSeen {
  long opened = 0, closed_by_server = 0, answered_bytes = 0;
};

[[noreturn]] void flood(int report, int release) {
  static pollfd sockets[2 * kPerPort + 1];
  static int port_of[2 * kPerPort];
  FloodSeen seen;
  auto open_slot = [&seen](int slot) {
    sockets[slot] = {connect_to(port_of[slot], slot % 2 == 1, true), POLLIN, 0};
    ++seen.opened;
  };
  for (int slot = 0; slot < 2 * kPerPort; ++slot) {
    port_of[slot] = kPorts[slot / kPerPort];
    open_slot(slot);
  }
  (void)!write(report, &seen, sizeof seen);
  sockets[2 * kPerPort] = {release, POLLIN, 0};
  while (sockets[2 * kPerPort].revents == 0) {
    if (poll(sockets, 2 * kPerPort + 1, 1000) <= 0) continue;
    for (int slot = 0; slot < 2 * kPerPort; ++slot) {
      if (sockets[slot].fd < 0) {
        --seen.opened;  // could not even start: no attempt
        open_slot(slot);
        continue;
      }
      if (sockets[slot].revents == 0) continue;
      char buffer[512];
      ssize_t n = recv(sockets[slot].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        seen.answered_bytes += n;
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      ++seen.closed_by_server;
      close(sockets[slot].fd);
      open_slot(slot);
    }
  }
  (void)!write(report, &seen, sizeof seen);
  _exit(0);
}

TEST(OtherAccounts, AFloodFromAnotherAccountCostsTheUserNothing) {
  VANTREL_NEEDS_ANOTHER_USER();
  testing::TempDir home;
  auto service = testing::start_service(home.path());
  ASSERT_TRUE(testing::wait_for_port(6002));
  const std::string token = service->token();
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  testing::OtherUserProcess other([&release](int report) { flood(report, release[0]); }, release[0]);
  close(release[0]);
  const auto started = std::chrono::steady_clock::now();
  FloodSeen seen;
  ASSERT_TRUE(other.report(seen, 60s)) << "the flood did not start";

  // The user meanwhile: API requests and tabs, each on a new connection.
  int api_failures = 0, tab_failures = 0;
  for (int i = 0; i < 200; ++i) {
    auto answer = testing::api_client(token).Get("/platform");
    if (!answer || answer->status != 200) ++api_failures;
    if (i % 10 == 0) {
      int tab = connect_to(6002, i % 20 == 0);
      if (tab < 0 || !testing::tab_connects(tab, token, i % 20 == 0 ? "[::1]:6002" : "127.0.0.1:6002")) ++tab_failures;
      close(tab);
    }
  }
  EXPECT_EQ(api_failures, 0) << "of 200 API requests";
  EXPECT_EQ(tab_failures, 0) << "of 20 websocket handshakes";

  close(release[1]);
  ASSERT_TRUE(other.report(seen, 30s)) << "the flood did not end";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("flood_connections", std::to_string(seen.opened));
  RecordProperty("flood_seconds", std::to_string(seconds.count()));
  EXPECT_EQ(seen.answered_bytes, 0);
  EXPECT_GT(seen.closed_by_server, 2 * kPerPort) << "every connection is closed, and opened again";
  // One line per port a minute, whatever the number of connections.
  for (int port : kPorts) {
    const std::size_t lines = refusal_lines(service->output(), port);
    EXPECT_GE(lines, 1u) << port;
    EXPECT_LE(lines, static_cast<std::size_t>(seconds.count() / 60 + 1)) << port << " after " << seconds.count() << " s";
  }
  EXPECT_FALSE(service->wait_exit(10ms)) << service->output();
}

}  // namespace
}  // namespace vantrel::other_accounts
