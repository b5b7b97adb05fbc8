/*
 * Turns a series of probe results into a verdict by remembering only when the current run of
 * failures began.
 */
#include "launcher/tunnel_stall_watch.h"

namespace vantrel::launcher {

TunnelStallWatch::Verdict TunnelStallWatch::probed(bool answered, Clock::time_point started, Clock::time_point ended) {
  if (answered) {
    first_failure_.reset();
    return Verdict::Answering;
  }
  if (!first_failure_) first_failure_ = started;
  // A run lasting exactly the limit is still Failing; a single slow probe can exceed it alone.
  return ended - *first_failure_ > limit_ ? Verdict::Stalled : Verdict::Failing;
}

std::chrono::milliseconds TunnelStallWatch::failing_for(Clock::time_point now) const {
  if (!first_failure_ || now < *first_failure_) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *first_failure_);
}

}  // namespace vantrel::launcher
