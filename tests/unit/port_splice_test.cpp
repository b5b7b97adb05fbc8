// The application's port held by Vantrel and joined to the tunnel's Unix
// socket, on real sockets: a Unix server stands in for ssh's end.
#include "platform/port_splice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "listening_child.h"
#include "loopback_client.h"
#include "other_user.h"
#include "test_support.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int connect_port(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address = testing::loopback_address(port, false);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Everything until the other side ends its sending (or 10 s pass).
std::string read_to_end(int fd) {
  std::string bytes;
  char chunk[65536];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
  return bytes;
}

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// What ssh's end of the tunnel does here: a Unix socket in a 0700 folder
// whose connections each get `serve` on a thread of their own.
class SocketServer {
 public:
  using Serve = std::function<void(int fd)>;
  SocketServer(fs::path path, Serve serve) : path_(std::move(path)), serve_(std::move(serve)) {}
  ~SocketServer() { stop(); }

  void start() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(listen(fd_, 128), 0);
    accepting_ = std::thread([this, listening = fd_] {
      for (int client; (client = accept(listening, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mutex_);
        served_.emplace_back([this, client] {
          serve_(client);
          close(client);
        });
      }
    });
  }
  // Closes the listening socket and leaves its file behind, as an ssh
  // that was killed does.
  void stop() {
    if (fd_ < 0) return;
    // The accepting thread ends on the shut-down socket before it closes.
    shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    close(fd_);
    fd_ = -1;
    std::lock_guard lock(mutex_);
    for (auto& t : served_) t.join();
    served_.clear();
  }

 private:
  fs::path path_;
  Serve serve_;
  int fd_ = -1;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::thread> served_;
};

void echo(int fd) {
  char chunk[65536];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
    if (!send_all(fd, std::string(chunk, static_cast<size_t>(n)))) return;
}

class SplicedPort : public ::testing::Test {
 protected:
  SpliceStart start(SpliceSettings settings = {}) {
    return start_port_splice(port_, socket_, settings, [this](const PeerOwner& owner) {
      std::lock_guard lock(mutex_);
      refused_.push_back(owner);
    });
  }
  size_t refused_count() {
    std::lock_guard lock(mutex_);
    return refused_.size();
  }

  testing::TempDir dir_;
  fs::path socket_ = dir_.path() / "tunnel.sock";
  int port_ = vantrel::testing::unused_loopback_port();
  std::mutex mutex_;
  std::vector<PeerOwner> refused_;
};

TEST_F(SplicedPort, CarriesLargeStreamsBothWaysOnManyConnectionsAtOnce) {
  SocketServer server(socket_, echo);
  server.start();
  SpliceStart splice = start();
  ASSERT_TRUE(splice.splice) << splice.error;
  // Each client sends its bytes and half-closes; the echo's end passes
  // back through, so each reads exactly what it sent.
  constexpr int kClients = 40;
  std::vector<std::thread> clients;
  std::atomic<int> intact{0};
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      const std::string bytes = random_bytes(i == 0 ? (32u << 20) : 100'000 + i, i);
      int fd = connect_port(port_);
      std::thread writer([&] {
        send_all(fd, bytes);
        shutdown(fd, SHUT_WR);
      });
      const std::string back = read_to_end(fd);
      writer.join();
      close(fd);
      if (back == bytes) ++intact;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(intact.load(), kClients);
  for (int i = 0; i < 200 && splice.splice->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(splice.splice->connections(), 0u) << "finished connections stay open";
}

TEST_F(SplicedPort, HalfCloseEitherWayLeavesTheOtherDirectionOpen) {
  // The server answers only after the client's end, then keeps reading
  // after its own: each side's end reaches the other alone.
  std::atomic<bool> server_read_more{false};
  SocketServer server(socket_, [&](int fd) {
    const std::string request = read_to_end(fd);
    send_all(fd, "got " + request);
    shutdown(fd, SHUT_WR);
    char byte;
    server_read_more = recv(fd, &byte, 1, 0) == 0;  // the client's end, not a reset
  });
  server.start();
  SpliceStart splice = start();
  ASSERT_TRUE(splice.splice) << splice.error;
  int fd = connect_port(port_);
  ASSERT_TRUE(send_all(fd, "question"));
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), "got question");
  close(fd);
  server.stop();
  EXPECT_TRUE(server_read_more);

  // The other way round: the server ends first, the client still sends.
  std::string heard;
  SocketServer speaker(socket_, [&](int fd) {
    send_all(fd, "hello");
    shutdown(fd, SHUT_WR);
    heard = read_to_end(fd);
  });
  fs::remove(socket_);
  speaker.start();
  fd = connect_port(port_);
  EXPECT_EQ(read_to_end(fd), "hello");
  ASSERT_TRUE(send_all(fd, "still here"));
  shutdown(fd, SHUT_WR);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  close(fd);
  speaker.stop();
  EXPECT_EQ(heard, "still here");
}

TEST_F(SplicedPort, AConnectionWaitsForTheSocketThatIsBeingReplacedThenGivesUp) {
  SpliceStart splice = start({.socket_wait = 3000ms, .socket_retry = 20ms});
  ASSERT_TRUE(splice.splice) << splice.error;
  // No socket yet (the tunnel is being rebuilt): the client's bytes wait
  // and arrive once it is there.
  int fd = connect_port(port_);
  ASSERT_TRUE(send_all(fd, "early"));
  std::this_thread::sleep_for(300ms);
  SocketServer server(socket_, echo);
  server.start();
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), "early");
  close(fd);
  // A stale socket file (its ssh is gone) refuses: the wait ends in a close.
  server.stop();
  const auto asked = std::chrono::steady_clock::now();
  fd = connect_port(port_);
  ASSERT_GE(fd, 0) << "the port was let go while no tunnel ran";
  send_all(fd, "anyone?");
  EXPECT_EQ(read_to_end(fd), "");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms);
  close(fd);
}

TEST_F(SplicedPort, APortAlreadyHeldIsReportedTakenAndStopFreesIt) {
  SpliceStart first = start();
  ASSERT_TRUE(first.splice) << first.error;
  SpliceStart second = start();
  EXPECT_FALSE(second.splice);
  EXPECT_TRUE(second.port_taken) << second.error;
  first.splice.reset();
  SpliceStart again = start();
  EXPECT_TRUE(again.splice) << again.error;

  SpliceStart too_long = start_port_splice(vantrel::testing::unused_loopback_port(),
                                           fs::path("/" + std::string(longest_socket_path(), 'a')), {}, {});
  EXPECT_FALSE(too_long.splice);
  EXPECT_FALSE(too_long.port_taken);
}

TEST_F(SplicedPort, AnotherAccountsConnectionIsClosedUnreadAndReported) {
  VANTREL_NEEDS_ANOTHER_USER();
  std::atomic<int> served{0};
  SocketServer server(socket_, [&](int fd) {
    ++served;
    echo(fd);
  });
  server.start();
  SpliceStart splice = start();
  ASSERT_TRUE(splice.splice) << splice.error;
  const int port = port_;
  testing::OtherUserProcess other([port](int report) {
    // What the other account got back for its request: -1 for a close.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage address = testing::loopback_address(port, false);
    int answered = -2;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)) == 0) {
      (void)!send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
      char byte;
      answered = static_cast<int>(recv(fd, &byte, 1, 0));
    }
    (void)!write(report, &answered, sizeof answered);
  });
  int answered = 99;
  ASSERT_TRUE(other.report(answered, 10s));
  EXPECT_LE(answered, 0) << "another account was answered";
  EXPECT_EQ(served.load(), 0) << "another account's connection reached the tunnel";
  ASSERT_EQ(refused_count(), 1u);
  EXPECT_EQ(refused_[0].outcome, PeerOwner::Outcome::Held);
  EXPECT_EQ(refused_[0].uid, testing::kOtherUid);
  // The user's own connection on the same port still goes through.
  int fd = connect_port(port_);
  send_all(fd, "mine");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), "mine");
  close(fd);
}

}  // namespace
}  // namespace vantrel::platform
