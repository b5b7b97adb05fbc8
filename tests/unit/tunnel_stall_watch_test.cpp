// When a tunnel that still runs is taken for dead: only after its probes
// have failed without a break for longer than the limit, counted from the
// start of the first failed probe to the end of the latest.
#include <gtest/gtest.h>

#include <vector>

#include "launcher/tunnel_stall_watch.h"

namespace vantrel::launcher {
namespace {

using namespace std::chrono_literals;
using Verdict = TunnelStallWatch::Verdict;

struct Probe {
  bool answered;
  double started_s;
  double ended_s;
  Verdict expected;
};

TunnelStallWatch::Clock::time_point seconds_after(TunnelStallWatch::Clock::time_point origin, double seconds) {
  return origin + std::chrono::duration_cast<TunnelStallWatch::Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(TunnelStallWatch, StalledOnlyAfterUnbrokenFailuresLongerThanTheLimit) {
  const struct {
    const char* name;
    std::vector<Probe> probes;
  } cases[] = {
      {"answering",
       {{true, 0, 0.1, Verdict::Answering}, {true, 2, 2.1, Verdict::Answering}}},
      // A dead link: each probe runs into its 3 s limit, with 2 s pauses.
      {"dead link",
       {{false, 0, 3, Verdict::Failing}, {false, 5, 8, Verdict::Failing}, {false, 10, 13, Verdict::Stalled}}},
      // Exactly the limit is not yet longer than it.
      {"at the limit", {{false, 0, 3, Verdict::Failing}, {false, 7, 10, Verdict::Failing}}},
      // A refused connection fails at once; the span still counts.
      {"quick failures",
       {{false, 0, 0, Verdict::Failing}, {false, 5, 5, Verdict::Failing}, {false, 10.5, 10.5, Verdict::Stalled}}},
      // One answer in between starts the count afresh.
      {"blip",
       {{false, 0, 3, Verdict::Failing}, {false, 5, 8, Verdict::Failing}, {true, 10, 10.1, Verdict::Answering},
        {false, 12, 15, Verdict::Failing}, {false, 17, 20, Verdict::Failing}, {false, 22, 25, Verdict::Stalled}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelStallWatch watch(10s);
    const auto origin = TunnelStallWatch::Clock::now();
    for (const Probe& probe : c.probes)
      EXPECT_EQ(watch.probed(probe.answered, seconds_after(origin, probe.started_s), seconds_after(origin, probe.ended_s)), probe.expected)
          << "probe started at " << probe.started_s << " s";
  }
}

TEST(TunnelStallWatch, FailuresWhileNoAnswerIsExpectedDoNotCount) {
  TunnelStallWatch watch(10s);
  const auto origin = TunnelStallWatch::Clock::now();
  EXPECT_EQ(watch.probed(false, seconds_after(origin, 0), seconds_after(origin, 3)), Verdict::Failing);
  EXPECT_EQ(watch.failing_for(seconds_after(origin, 6)), 6s);
  // The application was stopped, or its job left the running state.
  watch.not_expected();
  EXPECT_EQ(watch.failing_for(seconds_after(origin, 7)), 0s);
  EXPECT_EQ(watch.probed(false, seconds_after(origin, 9), seconds_after(origin, 12)), Verdict::Failing);
  EXPECT_EQ(watch.probed(false, seconds_after(origin, 14), seconds_after(origin, 17)), Verdict::Failing);
  EXPECT_EQ(watch.probed(false, seconds_after(origin, 19), seconds_after(origin, 19.5)), Verdict::Stalled);
  EXPECT_EQ(watch.limit(), 10s);
}

}  // namespace
}  // namespace vantrel::launcher
