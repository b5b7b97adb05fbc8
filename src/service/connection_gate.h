#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::logs {
class Logger;
}
namespace vantrel::platform {
class SocketPeers;
struct PeerOwner;
}

namespace vantrel::service {

// The longest request head either server reads (answered 431 beyond).
inline constexpr std::size_t kMaxRequestHead = 32 * 1024;

// How many connections a listening port takes, and how long a new one may
// take to send its request head. Any local user can connect, so these
// keep a flood of idle connections from using up the process's threads
// and descriptors.
struct GateLimits {
  // Connections handed to the server and not finished yet. A connection
  // whose head arrives while all are taken is answered 503 and closed.
  std::size_t max_serving = 64;
  // Connections still sending their first request head. When a new one
  // would pass this, the oldest waiting one is closed: a flood pushes out
  // its own idle connections, while a real client's head (sent with the
  // connection) is complete long before it would be the oldest.
  std::size_t max_waiting = 64;
  // A connection whose head is not complete by then is closed.
  std::chrono::milliseconds head_limit{5000};
  // A head longer than this is answered 431 and closed.
  std::size_t max_head_bytes = kMaxRequestHead;
  // After the process runs out of descriptors (EMFILE, ENFILE), the gate
  // stops accepting for this long instead of retrying at once.
  std::chrono::milliseconds accept_pause{100};
};

// Held for as long as a connection is being served; the gate counts the
// connection as serving until the last copy is gone.
class ServingSlot {
 public:
  explicit ServingSlot(std::shared_ptr<std::atomic<std::size_t>> serving) : serving_(std::move(serving)) {
    serving_->fetch_add(1);
  }
  ~ServingSlot() { serving_->fetch_sub(1); }
  ServingSlot(const ServingSlot&) = delete;
  ServingSlot& operator=(const ServingSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> serving_;
};

// Serves one admitted connection: `fd` is a blocking socket that the
// callee owns (and closes); `head` holds the bytes read so far: the whole
// first request head, and whatever followed it in the same reads. Keeps
// `slot` until it is done with the connection. Must not throw.
using ServeConnection = std::function<void(int fd, std::string head, std::shared_ptr<ServingSlot> slot)>;

// Runs `work` elsewhere (a thread of its own, an event loop); false when
// that could not be done, in which case `work` never runs.
using Dispatch = std::function<bool(const std::function<void()>& work)>;

// Starts `work` on a thread of its own, owned by the process's thread
// owner; false when the system refuses a new thread or the process is
// stopping (the connection is then refused, the service goes on).
bool start_connection_thread(const std::function<void()>& work);

// The accept loop of one port's listening sockets (127.0.0.1 and ::1). A
// single thread accepts, closes every connection that another user's
// process opened before a byte of it is read, reads the request head of
// the rest without blocking (one poll() over all of them), and hands each
// complete head to `serve` through `dispatch`. Connections over the
// limits are closed at once; nothing waits in a queue. run() blocks until
// stop(); stop() is safe from any thread. The listening sockets stay the
// caller's.
class ConnectionGate {
 public:
  ConnectionGate(std::vector<int> listen_fds, std::string name, GateLimits limits, ServeConnection serve,
                 Dispatch dispatch = start_connection_thread, logs::Logger* log = nullptr);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  void run();
  void stop();

  // Connections being served now.
  std::size_t serving() const { return serving_->load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    int fd;
    Clock::time_point deadline;
    std::string head;
  };
  enum class HeadState { Partial, Complete, Closed, TooLong };

  // Refusals of one owner since the last line about them.
  struct OwnerRefusals {
    Clock::time_point next_line{};
    std::size_t unreported = 0;
  };

  int poll_timeout_ms(Clock::time_point now) const;
  void accept_new(int listen_fd, Clock::time_point now);
  bool peer_is_own(int fd, Clock::time_point now);
  void report_refused_owner(const platform::PeerOwner& owner, Clock::time_point now);
  void take(int fd, Clock::time_point now);
  HeadState read_head(Waiting& w) const;
  void admit(Waiting& w);
  void refuse(int fd, const char* answer);
  void close_expired(Clock::time_point now);
  void report(Clock::time_point now);

  const std::vector<int> listen_fds_;
  const std::string name_;
  const GateLimits limits_;
  const ServeConnection serve_;
  const Dispatch dispatch_;
  logs::Logger* const log_;
  int wake_[2] = {-1, -1};  // a pipe whose read end wakes run() for stop()
  std::atomic<bool> stopping_{false};
  std::shared_ptr<std::atomic<std::size_t>> serving_;

  // Used only by the thread in run().
  std::unique_ptr<platform::SocketPeers> peers_;
  const uint32_t own_uid_;
  std::deque<Waiting> waiting_;  // oldest first, so deadlines ascend
  Clock::time_point accept_resumes_{};
  // Refusals since the last report: a flood is logged once in a while,
  // never once per connection.
  struct Tally {
    std::size_t busy = 0, pushed_out = 0, too_long = 0, no_thread = 0, out_of_descriptors = 0;
    bool any() const { return busy + pushed_out + too_long + no_thread + out_of_descriptors > 0; }
  } tally_;
  Clock::time_point next_report_{};
  // Other users' connections: one line a minute per uid (kUnknownOwner for
  // a connection whose owner could not be found), never one per connection.
  static constexpr int64_t kUnknownOwner = -1;
  std::map<int64_t, OwnerRefusals> refused_owners_;
};

}  // namespace vantrel::service
