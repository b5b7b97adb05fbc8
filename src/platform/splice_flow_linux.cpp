#include "platform/splice_flow_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantrel::platform {
namespace {

// A large pipe moves a bulk download in few calls; the kernel may grant
// less (a user's pipe pages are limited), which only costs more calls.
constexpr int kWantedPipeSize = 1 << 20;
constexpr std::size_t kFallbackPipeSize = 1 << 16;
// Bytes one flow moves per turn before the loop serves the others.
constexpr std::size_t kTurnBytes = 8u << 20;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

bool SpliceFlow::open(int from, int to) {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  pipe_out_.reset(ends[0]);
  pipe_in_.reset(ends[1]);
  fcntl(ends[1], F_SETPIPE_SZ, kWantedPipeSize);
  const int size = fcntl(ends[1], F_GETPIPE_SZ);
  pipe_size_ = size > 0 ? static_cast<std::size_t>(size) : kFallbackPipeSize;
  from_ = from;
  to_ = to;
  return true;
}

// Empties the pipe into `to`; Waiting with wants_to_ set when `to` is full.
SpliceFlow::Step SpliceFlow::drain() {
  while (buffered_ > 0) {
    const ssize_t n = splice(pipe_out_.get(), nullptr, to_, nullptr, buffered_, kSpliceFlags);
    if (n > 0) {
      buffered_ -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      wants_to_ = POLLOUT;
      return Step::Waiting;
    }
    return Step::Broken;
  }
  return Step::Done;
}

SpliceFlow::Step SpliceFlow::pump() {
  wants_from_ = wants_to_ = 0;
  if (passed_end_) return Step::Done;
  std::size_t moved = 0;
  while (moved < kTurnBytes) {
    const std::size_t before = buffered_;
    if (const Step drained = drain(); drained != Step::Done) return drained;
    moved += before;
    if (ended_) {
      // The half-close passes on: the other side may still answer.
      shutdown(to_, SHUT_WR);
      passed_end_ = true;
      return Step::Done;
    }
    // Read only into an empty pipe: a would-block then means `from` has
    // nothing, never that the pipe is full.
    const ssize_t n = splice(from_, nullptr, pipe_in_.get(), nullptr, pipe_size_, kSpliceFlags);
    if (n > 0) buffered_ = static_cast<std::size_t>(n);
    else if (n == 0) ended_ = true;
    else if (errno == EINTR) continue;
    else if (would_block(errno)) {
      wants_from_ = POLLIN;
      return Step::Waiting;
    } else {
      return Step::Broken;
    }
  }
  // Turn over with bytes still coming: poll reports the socket ready again
  // at once.
  if (buffered_ > 0) wants_to_ = POLLOUT;
  else wants_from_ = POLLIN;
  return Step::Waiting;
}

}  // namespace vantrel::platform
