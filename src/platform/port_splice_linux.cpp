#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/port_splice.h"
#include "platform/splice_flow_linux.h"
#include "platform/unique_fd.h"

namespace vantrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 128;
// Accepts per wake-up, so that open connections move between bursts.
constexpr int kAcceptsPerRound = 64;
// After the process runs out of descriptors, accepting pauses this long
// instead of spinning on the same error.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string error_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// 127.0.0.1:<port>, listening and non-blocking; `taken` when the address
// is in use.
UniqueFd listen_on_loopback(int port, bool& taken, std::string& error) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = error_text("socket", errno);
    return {};
  }
  // Only lets the port be bound past connections of an earlier run still
  // in TIME_WAIT; it never shares a port another socket listens on.
  int yes = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), kBacklog) != 0) {
    taken = errno == EADDRINUSE;
    error = error_text("127.0.0.1:" + std::to_string(port), errno);
    return {};
  }
  return fd;
}

// A non-blocking connection to the Unix socket at `path`, or nothing while
// it is not there or refuses (its ssh is gone or not started yet).
UniqueFd connect_to_socket(const std::filesystem::path& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// One accepted connection and, once reached, the socket it is joined to.
struct Link {
  UniqueFd client;
  UniqueFd local;
  Clock::time_point gives_up;    // while `local` is not reached
  Clock::time_point next_try;
  SpliceFlow up, down;           // client to socket, socket to client
  bool finished = false;
};

class LinuxPortSplice final : public PortSplice {
 public:
  LinuxPortSplice(int port, std::filesystem::path socket_path, UniqueFd listener, UniqueFd wake,
                  const SpliceSettings& settings, RefusedPeer refused)
      : port_(port),
        socket_path_(std::move(socket_path)),
        settings_(settings),
        refused_(std::move(refused)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        peers_(system_socket_peers()),
        own_uid_(effective_uid()) {
    thread_ = std::thread([this] { run(); });
  }

  ~LinuxPortSplice() override {
    stopping_.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  int port() const override { return port_; }
  const std::filesystem::path& socket_path() const override { return socket_path_; }
  std::size_t connections() const override { return connections_.load(); }

 private:
  void run();
  int poll_timeout_ms(Clock::time_point now) const;
  void fill_poll_set(std::vector<pollfd>& fds, Clock::time_point now) const;
  void serve_links(const std::vector<pollfd>& fds);
  void serve(Link& link, short client_events);
  void retry_waiting(Clock::time_point now);
  void reach_socket(Link& link);
  void accept_new(Clock::time_point now);
  bool peer_is_own(int fd);

  const int port_;
  const std::filesystem::path socket_path_;
  const SpliceSettings settings_;
  const RefusedPeer refused_;
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd that ends run() for the destructor
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;

  // Used only by the thread in run().
  std::unique_ptr<SocketPeers> peers_;
  const uint32_t own_uid_;
  std::list<Link> links_;
  Clock::time_point accept_resumes_{};
};

void LinuxPortSplice::run() {
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    fill_poll_set(fds, Clock::now());
    if (poll(fds.data(), fds.size(), poll_timeout_ms(Clock::now())) < 0 && errno != EINTR) {
      // Not expected with valid descriptors; the pause keeps it from spinning.
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    if (stopping_.load()) break;
    serve_links(fds);
    const Clock::time_point now = Clock::now();
    retry_waiting(now);
    if (fds[1].revents != 0) accept_new(now);
    links_.remove_if([](const Link& link) { return link.finished; });
    connections_.store(links_.size());
  }
}

// The wake-up, the listener, then each link's client and its socket. A
// socket no flow waits on is left out (-1, which poll skips): a hang-up
// there would otherwise wake the loop again and again while the other
// flow still drains. Only a waiting link's client is watched for its
// hang-up alone, as nothing else would end it before it gives up.
void LinuxPortSplice::fill_poll_set(std::vector<pollfd>& fds, Clock::time_point now) const {
  fds.assign({{wake_.get(), POLLIN, 0}, {now >= accept_resumes_ ? listener_.get() : -1, POLLIN, 0}});
  for (const Link& link : links_) {
    if (!link.local.valid()) {
      fds.push_back({link.client.get(), 0, 0});
      fds.push_back({-1, 0, 0});
      continue;
    }
    const short client = static_cast<short>(link.up.wants_from() | link.down.wants_to());
    const short local = static_cast<short>(link.up.wants_to() | link.down.wants_from());
    fds.push_back({client != 0 ? link.client.get() : -1, client, 0});
    fds.push_back({local != 0 ? link.local.get() : -1, local, 0});
  }
}

int LinuxPortSplice::poll_timeout_ms(Clock::time_point now) const {
  std::optional<Clock::time_point> wake;
  auto earliest = [&wake](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
  for (const Link& link : links_)
    if (!link.local.valid()) earliest(link.next_try);
  if (accept_resumes_ > now) earliest(accept_resumes_);
  if (!wake) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count();
  // Rounded up, so a deadline is never polled for just before it passes.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

void LinuxPortSplice::serve_links(const std::vector<pollfd>& fds) {
  std::size_t at = 2;
  for (Link& link : links_) {
    const short client = fds[at].revents, local = fds[at + 1].revents;
    at += 2;
    if (client != 0 || local != 0) serve(link, client);
  }
}

// A joined link's flows find a hang-up themselves: reading gives the
// rest of the bytes and then the end, writing fails.
void LinuxPortSplice::serve(Link& link, short client_events) {
  if (!link.local.valid()) {
    // The client went away before the socket was reached.
    if (client_events & (POLLHUP | POLLERR)) link.finished = true;
    return;
  }
  const SpliceFlow::Step up = link.up.pump();
  const SpliceFlow::Step down = link.down.pump();
  if (up == SpliceFlow::Step::Broken || down == SpliceFlow::Step::Broken) link.finished = true;
  if (up == SpliceFlow::Step::Done && down == SpliceFlow::Step::Done) link.finished = true;
}

void LinuxPortSplice::retry_waiting(Clock::time_point now) {
  for (Link& link : links_) {
    if (link.finished || link.local.valid() || now < link.next_try) continue;
    if (now >= link.gives_up) {
      link.finished = true;
      continue;
    }
    reach_socket(link);
  }
}

// Joins the link to the socket when it answers; else it tries again
// after a pause, until it gives up.
void LinuxPortSplice::reach_socket(Link& link) {
  link.next_try = Clock::now() + settings_.socket_retry;
  UniqueFd local = connect_to_socket(socket_path_);
  if (!local.valid()) return;
  if (!link.up.open(link.client.get(), local.get()) || !link.down.open(local.get(), link.client.get())) {
    link.finished = true;
    return;
  }
  link.local = std::move(local);
  // Bytes the client sent while it waited are moved now, not at its next send.
  serve(link, 0);
}

void LinuxPortSplice::accept_new(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
      // Out of descriptors, or the listener failed: open links go on, new
      // connections wait in the backlog.
      accept_resumes_ = now + kAcceptPause;
      return;
    }
    if (!peer_is_own(fd.get())) continue;
    // Interactive applications send small writes; each would otherwise
    // wait for the browser's delayed ACK.
    int yes = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Link& link = links_.emplace_back();
    link.client = std::move(fd);
    link.gives_up = now + settings_.socket_wait;
    reach_socket(link);
  }
}

// Any local account can connect to 127.0.0.1; only this user's processes
// are joined to the application. Nothing is read from another's
// connection: it is closed.
bool LinuxPortSplice::peer_is_own(int fd) {
  const PeerOwner owner = peers_->owner_of_peer(fd);
  if (owner.outcome == PeerOwner::Outcome::Held && owner.uid == own_uid_) return true;
  // A client that already closed its end can read nothing: let go quietly.
  if (owner.outcome != PeerOwner::Outcome::Released && refused_) refused_(owner);
  return false;
}

SpliceStart refusal(std::string error, bool taken = false) {
  SpliceStart start;
  start.port_taken = taken;
  start.error = std::move(error);
  return start;
}

}  // namespace

std::size_t longest_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

SpliceStart start_port_splice(int port, const std::filesystem::path& socket_path, const SpliceSettings& settings,
                              RefusedPeer refused) {
  if (port <= 0 || port > 65535) return refusal("not a port: " + std::to_string(port));
  if (socket_path.string().size() > longest_socket_path() || socket_path.string().empty())
    return refusal("socket path longer than a Unix socket allows: " + socket_path.string());
  bool taken = false;
  std::string error;
  UniqueFd listener = listen_on_loopback(port, taken, error);
  if (!listener.valid()) return refusal(error, taken);
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return refusal(error_text("eventfd", errno));
  try {
    SpliceStart start;
    start.splice = std::make_unique<LinuxPortSplice>(port, socket_path, std::move(listener), std::move(wake), settings,
                                                     std::move(refused));
    return start;
  } catch (const std::system_error& e) {
    return refusal(std::string("the splice's thread: ") + e.what());
  }
}

}  // namespace vantrel::platform
