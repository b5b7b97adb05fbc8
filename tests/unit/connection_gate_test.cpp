// The accept loop that stands between any local user and the service's
// threads: what it admits, what it closes, and that a flood or a lack of
// descriptors or threads never stops it.
#include "service/connection_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include "logs/logger.h"
#include "loopback_client.h"
#include "other_user.h"
#include "recording_log.h"
#include "service/loopback_listener.h"

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;

// A gate on a free port whose connections answer "served <head>" and
// close, unless `hold` keeps them open until released.
class GateTest : public ::testing::Test {
 protected:
  // Call hold() before a client sends its head if its connection must stay busy: the handler looks
  // at `hold_` once it runs, on whatever thread `dispatch` gives it.
  void start(GateLimits limits, Dispatch dispatch = start_connection_thread, logs::Logger* log = nullptr) {
    gate_ = std::make_unique<ConnectionGate>(
        std::vector<int>{listener_.fd()}, "test", limits,
        [this](int fd, std::string head, std::shared_ptr<ServingSlot>) {
          {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return !hold_; });
          }
          std::string answer = "served " + head;
          // MSG_NOSIGNAL turns a client that has already gone into an error return; a SIGPIPE
          // would end the whole test program.
          send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          close(fd);
        },
        std::move(dispatch), log);
    // Returns without waiting for the loop. Clients may connect at once, since the listener is
    // already open and the kernel queues them until run() accepts.
    thread_ = std::thread([this] { gate_->run(); });
  }
  // The order matters: held handlers are let go first, then stop() ends run(), then the thread is
  // joined. Destroying a thread that is still joinable would terminate the program.
  void TearDown() override {
    release();
    if (gate_) gate_->stop();
    if (thread_.joinable()) thread_.join();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }
  // Polls every 5 ms for up to 5 s, as the count changes on other threads; false means it was not
  // seen at `n` in that time.
  bool serving_becomes(std::size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (gate_->serving() == n) return true;
    return false;
  }
  int port() const { return listener_.port(); }

  LoopbackListener listener_ = LoopbackListener::open(0);
  std::unique_ptr<ConnectionGate> gate_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool hold_ = false;
};

// The tests' numbers follow from these: two served at once, four waiting for their head, 300 ms
// and 1024 bytes for a head. The limit is far below the clients' 3 s reads, so a close by the gate
// is seen before a read gives up.
GateLimits short_limits() {
  GateLimits limits;
  limits.max_serving = 2;
  limits.max_waiting = 4;
  limits.head_limit = 300ms;
  limits.max_head_bytes = 1024;
  return limits;
}

TEST_F(GateTest, AHeadSentInPiecesIsServedWithWhatFollowedIt) {
  ASSERT_TRUE(listener_.ok());
  start(short_limits());
  for (const std::string ending : {"\r\n\r\n", "\n\n"}) {
    LoopbackClient client(port());
    ASSERT_TRUE(client.connected());
    client.send_text("GET / HTTP/1.1\r\nHost: x");
    // Long enough for the first piece to arrive alone, and well inside the 300 ms head limit.
    std::this_thread::sleep_for(50ms);
    client.send_text(ending + "body");
    std::string answer = client.read_until_closed(3s);
    // The body may come with the head's last piece or after it.
    EXPECT_EQ(answer.rfind("served GET / HTTP/1.1\r\nHost: x" + ending, 0), 0u) << answer;
  }
}

TEST_F(GateTest, ConnectionsWithoutACompleteHeadInTimeAreClosedUnserved) {
  start(short_limits());
  LoopbackClient silent(port()), partial(port()), dribbling(port());
  partial.send_text("GET / HTTP/1.1\r\n");
  auto started = std::chrono::steady_clock::now();
  // Eight bytes 50 ms apart take about 400 ms, so this client is still sending when the 300 ms
  // limit passes, with no blank line to complete its head.
  for (int i = 0; i < 8; ++i) {
    dribbling.send_text("X");
    std::this_thread::sleep_for(50ms);
  }
  for (LoopbackClient* client : {&silent, &partial, &dribbling}) {
    EXPECT_EQ(client->read_until_closed(3s), "");
    EXPECT_TRUE(client->closed());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(GateTest, AFloodOfIdleConnectionsPushesOutItsOwnOldestAndARealClientGetsIn) {
  start(short_limits());
  std::vector<std::unique_ptr<LoopbackClient>> flood;
  for (int i = 0; i < 10; ++i) flood.push_back(std::make_unique<LoopbackClient>(port()));
  LoopbackClient real(port());
  real.send_text("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(real.read_until_closed(3s), "served GET / HTTP/1.1\r\n\r\n");
  // The oldest idle ones were closed when the newer ones came, well
  // before the head limit.
  for (int i = 0; i < 6; ++i) {
    flood[i]->read_until_closed(100ms);
    EXPECT_TRUE(flood[i]->closed()) << i;
  }
}

TEST_F(GateTest, WhenAllAreBusyANewHeadGets503AndAFreedPlaceServesAgain) {
  start(short_limits());
  hold();
  LoopbackClient first(port()), second(port());
  first.send_text("A\r\n\r\n");
  second.send_text("B\r\n\r\n");
  // Both places must be taken before the third client comes, or it could get one of them and be
  // held instead of refused.
  ASSERT_TRUE(serving_becomes(2));
  LoopbackClient third(port());
  third.send_text("C\r\n\r\n");
  EXPECT_EQ(third.read_until_closed(3s).rfind("HTTP/1.1 503 ", 0), 0u);
  release();
  EXPECT_EQ(first.read_until_closed(3s), "served A\r\n\r\n");
  // The handler closes the socket before it returns, so the first and second clients can see their
  // close while the count is still above zero. Waiting for 0 keeps the fourth from meeting a 503.
  ASSERT_TRUE(serving_becomes(0));
  LoopbackClient fourth(port());
  fourth.send_text("D\r\n\r\n");
  EXPECT_EQ(fourth.read_until_closed(3s), "served D\r\n\r\n");
}

TEST_F(GateTest, AHeadTooLongGets431) {
  start(short_limits());
  LoopbackClient client(port());
  // 2005 bytes with no blank line, against a limit of 1024: the refusal cannot wait for the end of
  // the head.
  client.send_text("GET /" + std::string(2000, 'a'));
  EXPECT_EQ(client.read_until_closed(3s).rfind("HTTP/1.1 431 ", 0), 0u);
}

TEST_F(GateTest, AThreadThatCannotBeStartedRefusesThatConnectionOnly) {
  bool refuse_next = true;
  start(short_limits(), [&refuse_next](const std::function<void()>& work) {
    // exchange() reads the flag and clears it in one step, so the first dispatch reports failure
    // and later ones start a real thread.
    if (std::exchange(refuse_next, false)) return false;
    return start_connection_thread(work);
  });
  LoopbackClient refused(port());
  refused.send_text("A\r\n\r\n");
  EXPECT_EQ(refused.read_until_closed(3s).rfind("HTTP/1.1 503 ", 0), 0u);
  // The place taken for the refused connection has been given back; otherwise each failed start
  // would use up one of the two.
  EXPECT_EQ(gate_->serving(), 0u);
  LoopbackClient next(port());
  next.send_text("B\r\n\r\n");
  EXPECT_EQ(next.read_until_closed(3s), "served B\r\n\r\n");
}

// What another user's client saw of its connections: whether each
// connected, and every byte answered before the close.
struct OtherUsersView {
  // Plain integers, because the child sends the struct through the report descriptor as raw bytes.
  int connected = 0, closed = 0, answered_bytes = 0;
};

// Connects `n` times to 127.0.0.1:`port`, sends a request on each and
// waits for the close. System calls only: it runs in a forked child.
OtherUsersView connect_and_wait(int port, int n) {
  OtherUsersView view;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ++view.connected;
      send(fd, "A\r\n\r\n", 5, MSG_NOSIGNAL);
      char buffer[256];
      // Waits up to 3 s for each piece. A recv() of 0 or an error both count as closed, since
      // closing a socket with unread input can reach the peer as a reset. A timeout leaves the
      // loop without counting a close.
      for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 3000) == 1;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          ++view.closed;
          break;
        }
        view.answered_bytes += static_cast<int>(got);
      }
    }
    close(fd);
  }
  return view;
}

TEST_F(GateTest, AnotherUsersConnectionsAreClosedUnansweredAndLoggedOnce) {
  VANTREL_NEEDS_ANOTHER_USER();
  auto recorder = std::make_shared<testing::RecordingLog>();
  logs::Logger log{"gate", logs::Level::Debug, nullptr};
  log.add_handler(recorder);
  start(short_limits(), start_connection_thread, &log);
  const int gate_port = port();
  testing::OtherUserProcess other([gate_port](int report) {
    OtherUsersView view = connect_and_wait(gate_port, 3);
    (void)!write(report, &view, sizeof view);
  });
  OtherUsersView view;
  // Longer than the child's worst case of three connections that each wait 3 s.
  ASSERT_TRUE(other.report(view, 15s));
  // Connecting still succeeds, as the kernel completes the handshake before the gate accepts and
  // can refuse.
  EXPECT_EQ(view.connected, 3);
  EXPECT_EQ(view.closed, 3);
  EXPECT_EQ(view.answered_bytes, 0);

  LoopbackClient own(gate_port);
  own.send_text("B\r\n\r\n");
  EXPECT_EQ(own.read_until_closed(3s), "served B\r\n\r\n");
  std::vector<logs::Json> lines;
  for (const auto& record : recorder->records())
    if (record.value("event", "") == "connections of another user refused") lines.push_back(record);
  ASSERT_EQ(lines.size(), 1u) << recorder->text();
  EXPECT_EQ(lines[0].value("uid", 0), static_cast<int>(testing::kOtherUid)) << recorder->text();
  EXPECT_EQ(lines[0].value("refused", 0), 1) << "the first refusal is told at once";
}

// User and system time of the whole process, all threads included. Sleeping adds nothing to it,
// while a loop spinning through the 1 s measured below would add about a second.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(GateTest, OutOfDescriptorsTheLoopWaitsInsteadOfSpinningAndServesLater) {
  start(short_limits());
  // The clients' sockets exist before the limit drops, and every number
  // below it is taken, so only the gate's accept runs out.
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<LoopbackClient>());
  std::vector<int> fillers;
  // open() returns the lowest free number, so the loop fills every gap below the last client's
  // socket. If that socket is 12 and 13 is free, `next` ends at 13; it is closed again and becomes
  // the limit, leaving 0 to 12 allowed and all in use.
  int next = open("/dev/null", O_RDONLY);
  while (next < clients.back()->fd()) {
    fillers.push_back(next);
    next = open("/dev/null", O_RDONLY);
  }
  close(next);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Lowers the soft limit alone; with the hard limit unchanged, the old value can be restored
  // without privileges.
  low.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (auto& client : clients) client->connect_to(port());
  double before = cpu_seconds();
  std::this_thread::sleep_for(1s);
  double used = cpu_seconds() - before;
  // Kept in a variable and checked later, so that the normal limit is back before any expectation
  // is reported.
  bool none_served = clients[0]->read_until_closed(10ms).empty() && !clients[0]->closed();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fillers) close(fd);
  EXPECT_LT(used, 0.2) << "the accept loop spun";
  EXPECT_TRUE(none_served);
  // The same connections, left queued while accept had no descriptor, are now taken up and served.
  for (auto& client : clients) {
    ASSERT_TRUE(client->connected());
    client->send_text("E\r\n\r\n");
    EXPECT_EQ(client->read_until_closed(3s), "served E\r\n\r\n");
  }
}

}  // namespace
}  // namespace vantrel::service
