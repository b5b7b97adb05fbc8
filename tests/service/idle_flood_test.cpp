// Any local user can connect to 6001 and 6002. A flood of idle connections
// from another process must leave the user's tab and API working, and
// Vantrel idle again once it ends: no threads or descriptors left behind,
// no accept loop spinning.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <ctime>

#include "../unit/loopback_client.h"
#include "service_process.h"
#include "tab_socket.h"
#include "token_client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPerPort = 1600;
constexpr int kPorts[] = {6001, 6002};

std::size_t entries_of(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

struct Usage {
  std::size_t threads = 0, descriptors = 0;
  bool operator==(const Usage&) const = default;
};

Usage usage_of(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  return {entries_of(proc / "task"), entries_of(proc / "fd")};
}

// Polls (to a deadline) until `good` holds; the last reading.
template <class Good>
Usage wait_usage(pid_t pid, Good good, std::chrono::seconds limit = 15s) {
  Usage now = usage_of(pid);
  for (auto end = std::chrono::steady_clock::now() + limit; !good(now) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    now = usage_of(pid);
  }
  return now;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long cpu_ticks_over_a_second(pid_t pid) {
  long before = cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  return cpu_ticks(pid) - before;
}

double seconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The flooding process: kPerPort connections to each port, never a byte
// sent. It tells how many connected, then holds them until released (or
// until this process ends). Only system calls after fork().
class Flood {
 public:
  Flood() {
    if (pipe(told_) != 0 || pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) hold_connections();
    close(told_[1]);
    close(go_[0]);
  }
  ~Flood() { release(); }

  // How many connected, once all have (at most 30 s); -1 when it never said.
  int connected() {
    int n = -1;
    pollfd ready{told_[0], POLLIN, 0};
    if (poll(&ready, 1, 30'000) == 1 && read(told_[0], &n, sizeof n) != sizeof n) n = -1;
    return n;
  }

  // Closes every connection of the flood (the process ends).
  void release() {
    if (pid_ <= 0) return;
    close(go_[1]);
    close(told_[0]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  [[noreturn]] void hold_connections() {
    close(told_[0]);
    close(go_[1]);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    static pollfd sockets[2 * kPerPort];
    int n = 0;
    for (int port : kPorts)
      for (int i = 0; i < kPerPort; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        sockets[n++] = {fd, POLLOUT, 0};
      }
    int connected = 0, settled = 0;
    for (double end = seconds_now() + 20; settled < n && seconds_now() < end;) {
      if (poll(sockets, n, 100) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (sockets[i].fd < 0 || sockets[i].revents == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(sockets[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0) ++connected;
        ++settled;
        sockets[i].fd = -1 - sockets[i].fd;  // poll skips it; it stays open
      }
    }
    [[maybe_unused]] ssize_t w = write(told_[1], &connected, sizeof connected);
    char byte;
    [[maybe_unused]] ssize_t r = read(go_[0], &byte, 1);
    _exit(0);
  }

  int told_[2] = {-1, -1}, go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(IdleFlood, ATabAndTheApiStillWorkAndVantrelIsIdleAfterwards) {
  // The usual soft limit of a desktop session; this machine's own is far
  // larger and would hide running out of descriptors.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_max, static_cast<rlim_t>(2 * kPerPort + 100)) << "the flood needs that many descriptors";
  rlimit usual = own;
  usual.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
  setrlimit(RLIMIT_NOFILE, &usual);
  testing::TempDir home;
  testing::ServiceProcess service(home.path());
  setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(testing::wait_until_serving(service)) << service.output();
  ASSERT_TRUE(testing::wait_for_port(6002));
  // The user's tab, open before the flood (it keeps Vantrel running; the
  // first websocket also sets up the event loop's own descriptors).
  testing::LoopbackClient first_tab(6002);
  ASSERT_TRUE(testing::tab_connects(first_tab.fd(), service.token()));
  // Settled: the same over three readings.
  Usage last;
  int same = 0;
  wait_usage(service.pid(), [&](const Usage& now) {
    same = now == last ? same + 1 : 0;
    last = now;
    return same >= 3;
  });
  const Usage before = last;

  Flood flood;
  EXPECT_EQ(flood.connected(), 2 * kPerPort);

  testing::LoopbackClient new_tab(6002);
  EXPECT_TRUE(testing::tab_connects(new_tab.fd(), service.token())) << "a tab could not connect during the flood";
  auto answer = testing::token_client(service).Get("/platform");
  ASSERT_TRUE(answer) << "the API did not answer during the flood";
  EXPECT_EQ(answer->status, 200);
  // The flood still holds its connections; Vantrel has dropped its ends.
  // The new tab's websocket stays: a descriptor more, no thread.
  auto near_before = [&before](const Usage& now) {
    return now.threads <= before.threads + 1 && now.descriptors <= before.descriptors + 2;
  };
  Usage during = wait_usage(service.pid(), near_before);
  EXPECT_TRUE(near_before(during)) << during.threads << " threads, " << during.descriptors << " descriptors; before "
                                   << before.threads << " and " << before.descriptors;
  EXPECT_LT(cpu_ticks_over_a_second(service.pid()), 20) << "busy while the flood only holds its connections";

  flood.release();
  Usage after = wait_usage(service.pid(), near_before);
  EXPECT_TRUE(near_before(after)) << after.threads << " threads, " << after.descriptors << " descriptors";
  EXPECT_LT(cpu_ticks_over_a_second(service.pid()), 20) << "still busy after the flood";
  EXPECT_FALSE(service.wait_exit(10ms)) << service.output();
}

}  // namespace
}  // namespace vantrel
