#pragma once
// A child process of the test that runs as another local account (uid and
// gid 65534, no supplementary groups: what `setpriv --reuid=65534
// --regid=65534 --clear-groups` does), for tests of what Vantrel does
// with connections from other users. Needs root to switch; the test skips
// without it, or fails under VANTREL_REQUIRE_PEERS=1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace vantrel::testing {

inline constexpr uid_t kOtherUid = 65534;

// A socket address of 127.0.0.1 or ::1. No library calls: a forked child
// that has become another user may build it.
inline sockaddr_storage loopback_address(int port, bool ipv6) {
  sockaddr_storage address{};
  if (ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
  }
  return address;
}

// Whether this test can start processes as kOtherUid; a test calls it
// first: GTEST_SKIP/FAIL inside a helper would not end the test.
inline bool can_be_another_user(std::string& why_not) {
  if (geteuid() == 0) return true;
  why_not = "only root can run a client as another user";
  return false;
}

#define VANTREL_NEEDS_ANOTHER_USER()                                                         \
  do {                                                                                       \
    std::string why_not;                                                                     \
    if (!::vantrel::testing::can_be_another_user(why_not)) {                                 \
      const char* required = std::getenv("VANTREL_REQUIRE_PEERS");                           \
      if (required && std::string(required) == "1") FAIL() << why_not;                       \
      GTEST_SKIP() << why_not;                                                               \
    }                                                                                        \
  } while (false)

// Runs `work` (which gets the write end of a pipe to report on, and must
// make only system calls: the test has threads) in a forked child as
// kOtherUid; the child ends when `work` returns. The child keeps none of
// the test's descriptors but that pipe and `keep`, as a process of
// another user holds none of ours. The parent reads what the child wrote
// with report().
class OtherUserProcess {
 public:
  template <class Work>
  explicit OtherUserProcess(Work work, int keep = -1) {
    if (pipe(report_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
      close(report_[1]);
      return;
    }
    close(report_[0]);
    close_all_but(report_[1], keep);
    // Descriptors for many connections, while still root.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Raw system calls: the C library's wrappers would try to switch the
    // parent's other threads too, which do not exist in this child.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, kOtherUid, kOtherUid, kOtherUid) != 0 ||
        syscall(SYS_setresuid, kOtherUid, kOtherUid, kOtherUid) != 0)
      _exit(120);
    work(report_[1]);
    _exit(0);
  }
  ~OtherUserProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(report_[0]);
  }
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

  // One value the child wrote, waiting at most `limit`; false when none came.
  template <class Value>
  bool report(Value& value, std::chrono::milliseconds limit) {
    pollfd ready{report_[0], POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(limit.count())) == 1 &&
           read(report_[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }

  // Waits (at most `limit`) for the child to end by itself; its exit status.
  int wait_exit(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        close(report_[0]);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10'000);
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  static void close_all_but(int a, int b) {
    const int low = b < 0 ? a : std::min(a, b), high = b < 0 ? a : std::max(a, b);
    if (low > 3) close_range(3, low - 1, 0);
    if (high > low + 1) close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
  }

  int report_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace vantrel::testing
