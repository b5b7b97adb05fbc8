#pragma once
// Whether a tunnel whose ssh still runs has stopped carrying anything.
// ssh's own keep-alives (every 60 s, five unanswered) notice a dead link
// only after minutes, and the local end keeps accepting connections all
// the while. So the application is probed through the tunnel, and a
// tunnel whose probes have failed for longer than a limit is taken for
// dead, to be ended and rebuilt.
#include <atomic>
#include <chrono>
#include <optional>

namespace vantrel::launcher {

class TunnelStallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Answering, Failing, Stalled };

  explicit TunnelStallWatch(std::chrono::milliseconds limit) : limit_(limit) {}

  // One probe, from `started` to `ended`. Stalled once the probes have
  // failed without a break from the start of the first failed one to the
  // end of this one for longer than the limit; any answer starts afresh.
  Verdict probed(bool answered, Clock::time_point started, Clock::time_point ended);
  // The application is not expected to answer for now (not up yet,
  // stopped, its job not running): the failures so far do not count.
  void not_expected() { first_failure_.reset(); }
  // How long the probes have failed, as of `now`; zero while they answer.
  std::chrono::milliseconds failing_for(Clock::time_point now) const;
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  const std::chrono::milliseconds limit_;
  std::optional<Clock::time_point> first_failure_;
};

// What the watchers of one tunnel share: the ssh that carries it and how
// it ended. Safe for concurrent use.
struct TunnelLife {
  std::atomic<int> pid{0};            // the tunnel's ssh, once started
  std::atomic<bool> ended{false};     // its ssh has ended
  std::atomic<bool> stalled{false};   // ended by the stall watch
  std::atomic<long> stalled_for_ms{0};
};

}  // namespace vantrel::launcher
