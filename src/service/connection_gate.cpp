#include "service/connection_gate.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "logs/logger.h"
#include "platform/socket_peer.h"
#include "platform/thread_owner.h"

namespace vantrel::service {
namespace {

constexpr const char* kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* kTooLongAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A flood goes on for a while; one line per this long says how big it is.
constexpr auto kReportInterval = std::chrono::seconds(10);
// Another user's connections: one line per uid per this long.
constexpr auto kOwnerReportInterval = std::chrono::minutes(1);
// Owners remembered for those lines; a machine has few users.
constexpr std::size_t kOwnersRemembered = 256;
// Accepts per wake-up, so that waiting heads are read between bursts.
constexpr int kAcceptsPerRound = 256;
constexpr std::size_t kReadChunk = 4096;

// The empty line that ends a request head (CRLF or bare LF endings),
// looked for only where the latest read can have completed it.
bool head_ends(const std::string& text, std::size_t searched_before) {
  std::size_t from = searched_before > 3 ? searched_before - 3 : 0;
  return text.find("\n\r\n", from) != std::string::npos || text.find("\n\n", from) != std::string::npos;
}

bool make_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Out of descriptors or kernel memory: retrying at once only spins.
bool is_exhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The connection went away before it was accepted, or a signal came.
bool is_transient(int error) {
  return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM;
}

}  // namespace

bool start_connection_thread(const std::function<void()>& work) {
  // The process's owner joins it on the way out; it refuses (and the
  // connection is answered 503) once stopping or out of threads.
  return platform::process_threads().start(work);
}

ConnectionGate::ConnectionGate(std::vector<int> listen_fds, std::string name, GateLimits limits,
                               ServeConnection serve, Dispatch dispatch, logs::Logger* log)
    : listen_fds_(std::move(listen_fds)),
      name_(std::move(name)),
      limits_(limits),
      serve_(std::move(serve)),
      dispatch_(std::move(dispatch)),
      log_(log),
      serving_(std::make_shared<std::atomic<std::size_t>>(0)),
      peers_(platform::system_socket_peers()),
      own_uid_(platform::effective_uid()) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "the accept loop's wake-up pipe");
  for (int fd : listen_fds_) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

ConnectionGate::~ConnectionGate() {
  for (const Waiting& w : waiting_) close(w.fd);
  close(wake_[0]);
  close(wake_[1]);
}

void ConnectionGate::stop() {
  stopping_.store(true);
  char byte = 0;
  [[maybe_unused]] ssize_t ignored = write(wake_[1], &byte, 1);
}

void ConnectionGate::run() {
  std::vector<pollfd> fds;
  const std::size_t first_waiting = 1 + listen_fds_.size();
  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    fds.assign({{wake_[0], POLLIN, 0}});
    for (int fd : listen_fds_) fds.push_back({now >= accept_resumes_ ? fd : -1, POLLIN, 0});
    for (const Waiting& w : waiting_) fds.push_back({w.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), poll_timeout_ms(now)) < 0 && errno != EINTR) {
      // Not expected with valid descriptors; pausing keeps it from spinning.
      std::this_thread::sleep_for(limits_.accept_pause);
      continue;
    }
    if (stopping_.load()) break;
    now = Clock::now();
    std::deque<Waiting> still_waiting;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      Waiting& w = waiting_[i];
      HeadState state = fds[first_waiting + i].revents != 0 ? read_head(w) : HeadState::Partial;
      if (state == HeadState::Partial) still_waiting.push_back(std::move(w));
      else if (state == HeadState::Complete) admit(w);
      else if (state == HeadState::Closed) close(w.fd);
      else {
        ++tally_.too_long;
        refuse(w.fd, kTooLongAnswer);
      }
    }
    waiting_ = std::move(still_waiting);
    close_expired(now);
    for (std::size_t i = 0; i < listen_fds_.size(); ++i)
      if (fds[1 + i].revents != 0) accept_new(listen_fds_[i], now);
    report(now);
  }
}

int ConnectionGate::poll_timeout_ms(Clock::time_point now) const {
  std::optional<Clock::time_point> wake;
  auto earliest = [&wake](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
  if (!waiting_.empty()) earliest(waiting_.front().deadline);
  if (accept_resumes_ > now) earliest(accept_resumes_);
  if (tally_.any()) earliest(next_report_);
  if (!wake) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count();
  // Rounded up, so a deadline is never polled for just before it passes.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

void ConnectionGate::accept_new(int listen_fd, Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      take(fd, now);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (is_transient(errno)) continue;
    if (is_exhaustion(errno)) ++tally_.out_of_descriptors;
    // Out of descriptors, or the listening socket itself failed: waiting
    // connections are still served, new ones wait in the backlog.
    accept_resumes_ = now + limits_.accept_pause;
    return;
  }
}

// Any local user can connect; only the processes of the user Vantrel runs
// as are served (root's too only when that is who runs it). Nothing is
// read from another's connection and nothing is answered: it is closed.
bool ConnectionGate::peer_is_own(int fd, Clock::time_point now) {
  platform::PeerOwner owner = peers_->owner_of_peer(fd);
  if (owner.outcome == platform::PeerOwner::Outcome::Held && owner.uid == own_uid_) return true;
  // A client that has already closed its end can read no answer; it is
  // let go without a line, as a port probe is.
  if (owner.outcome != platform::PeerOwner::Outcome::Released) report_refused_owner(owner, now);
  return false;
}

void ConnectionGate::report_refused_owner(const platform::PeerOwner& owner, Clock::time_point now) {
  const bool known = owner.outcome == platform::PeerOwner::Outcome::Held;
  const int64_t key = known ? static_cast<int64_t>(owner.uid) : kUnknownOwner;
  if (refused_owners_.size() >= kOwnersRemembered && !refused_owners_.contains(key))
    std::erase_if(refused_owners_, [now](const auto& entry) { return entry.second.next_line <= now; });
  OwnerRefusals& refusals = refused_owners_[key];
  ++refusals.unreported;
  if (now < refusals.next_line || !log_) return;
  logs::Json fields{{"port", name_}, {"refused", refusals.unreported}};
  if (known) fields["uid"] = owner.uid;
  else fields["reason"] = owner.problem;
  log_->warning(known ? "connections of another user refused" : "connections of an unknown owner refused", fields);
  refusals = {now + kOwnerReportInterval, 0};
}

void ConnectionGate::take(int fd, Clock::time_point now) {
  if (!peer_is_own(fd, now)) return (void)close(fd);
  // Answers are small writes; without it each waits for a delayed ACK.
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (waiting_.size() >= limits_.max_waiting) {
    close(waiting_.front().fd);
    waiting_.pop_front();
    ++tally_.pushed_out;
  }
  waiting_.push_back({fd, now + limits_.head_limit, {}});
}

ConnectionGate::HeadState ConnectionGate::read_head(Waiting& w) const {
  char chunk[kReadChunk];
  while (w.head.size() < limits_.max_head_bytes) {
    std::size_t want = std::min(sizeof chunk, limits_.max_head_bytes - w.head.size());
    ssize_t n = recv(w.fd, chunk, want, 0);
    if (n == 0) return HeadState::Closed;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? HeadState::Partial : HeadState::Closed;
    }
    std::size_t before = w.head.size();
    w.head.append(chunk, static_cast<std::size_t>(n));
    if (head_ends(w.head, before)) return HeadState::Complete;
  }
  return HeadState::TooLong;
}

void ConnectionGate::admit(Waiting& w) {
  if (serving_->load() >= limits_.max_serving || !make_blocking(w.fd)) {
    ++tally_.busy;
    return refuse(w.fd, kBusyAnswer);
  }
  auto slot = std::make_shared<ServingSlot>(serving_);
  std::function<void()> work = [serve = serve_, fd = w.fd, head = std::move(w.head), slot = std::move(slot)]() mutable {
    serve(fd, std::move(head), std::move(slot));
  };
  if (!dispatch_(work)) {
    ++tally_.no_thread;
    // The slot is given back before the client sees the close, so the
    // count is already right for whoever the refusal wakes.
    work = nullptr;
    refuse(w.fd, kBusyAnswer);
  }
}

void ConnectionGate::refuse(int fd, const char* answer) {
  [[maybe_unused]] ssize_t ignored = send(fd, answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

void ConnectionGate::close_expired(Clock::time_point now) {
  // A browser's spare connection that was never used ends here too, so
  // these are not reported.
  while (!waiting_.empty() && waiting_.front().deadline <= now) {
    close(waiting_.front().fd);
    waiting_.pop_front();
  }
}

void ConnectionGate::report(Clock::time_point now) {
  if (!tally_.any() || now < next_report_) return;
  if (log_)
    log_->warning("connections refused", {{"port", name_},
                                          {"all_busy", tally_.busy},
                                          {"idle_pushed_out", tally_.pushed_out},
                                          {"head_too_long", tally_.too_long},
                                          {"no_thread", tally_.no_thread},
                                          {"out_of_descriptors", tally_.out_of_descriptors}});
  tally_ = {};
  next_report_ = now + kReportInterval;
}

}  // namespace vantrel::service
