// Which ended tunnels may be rebuilt: never one the program ended or
// replaced, never two rebuilds of one application at once, and not without
// end for a tunnel that keeps dying.
#include <gtest/gtest.h>

#include "launcher/tunnel_heal_book.h"

namespace vantrel::launcher {
namespace {

using Claim = TunnelHealBook::Claim;
using namespace std::chrono_literals;

TEST(TunnelHealBook, OnlyTheNewestTunnelOfAnApplicationIsCurrent) {
  TunnelHealBook book;
  const uint64_t first = book.started({"93", 0});
  const uint64_t other_app = book.started({"93", 1});
  EXPECT_TRUE(book.is_current({"93", 0}, first));
  const uint64_t second = book.started({"93", 0});  // a reconnect replaced it
  EXPECT_FALSE(book.is_current({"93", 0}, first));
  EXPECT_TRUE(book.is_current({"93", 0}, second));
  EXPECT_EQ(book.current_generation({"93", 0}), second);
  EXPECT_TRUE(book.is_current({"93", 1}, other_app));
  EXPECT_FALSE(book.is_current({"94", 0}, first));  // never started here
}

TEST(TunnelHealBook, APurposefulEndIsTakenOnceAndOnlyWhileRecent) {
  TunnelHealBook book;
  const auto now = TunnelHealBook::Clock::now();
  EXPECT_FALSE(book.take_ended_on_purpose(13400, now));
  book.ended_on_purpose(13400, now);
  EXPECT_FALSE(book.take_ended_on_purpose(13401, now));
  EXPECT_TRUE(book.take_ended_on_purpose(13400, now + 1s));
  EXPECT_FALSE(book.take_ended_on_purpose(13400, now + 2s));  // a later death of a new tunnel heals
  // A mark nobody took does not silence a tunnel that ends much later.
  book.ended_on_purpose(13402, now);
  EXPECT_FALSE(book.take_ended_on_purpose(13402, now + TunnelHealBook::kPurposeLife + 1s));
}

TEST(TunnelHealBook, OneRebuildAtATimeAndAFewPerWindow) {
  TunnelHealBook book;
  const TunnelHealBook::AppKey app{"93", 0};
  auto now = TunnelHealBook::Clock::now();
  ASSERT_EQ(book.claim(app, now), Claim::Granted);
  EXPECT_EQ(book.claim(app, now), Claim::Busy);          // the rebuilt tunnel's own watcher
  EXPECT_EQ(book.claim({"93", 1}, now), Claim::Granted);  // another application is independent
  book.release(app, true, now);
  for (size_t i = 1; i < TunnelHealBook::kMaxHealsInWindow; ++i) {
    now += 1min;
    ASSERT_EQ(book.claim(app, now), Claim::Granted) << i;
    book.release(app, true, now);
  }
  EXPECT_EQ(book.claim(app, now + 1s), Claim::TooOften);
  // Failed tries do not count; old heals leave the window.
  EXPECT_EQ(book.claim(app, now + TunnelHealBook::kWindow), Claim::Granted);
  book.release(app, false, now + TunnelHealBook::kWindow);
  EXPECT_EQ(book.claim(app, now + TunnelHealBook::kWindow + 1s), Claim::Granted);
}

// A session launches job after job: the book keeps nothing of a job once
// it left the cache, and a rebuild that ends after that does not bring the
// job back.
TEST(TunnelHealBook, AJobThatLeftTheCacheIsForgotten) {
  TunnelHealBook book;
  const uint64_t kept = book.started({"94.pbs01", 0});
  const uint64_t gone = book.started({"93.pbs01", 0});
  book.started({"93.pbs01", 1});
  ASSERT_EQ(book.claim({"93.pbs01", 1}), Claim::Granted);

  book.forget_jobs({"93"});  // the short form names the same job
  EXPECT_FALSE(book.is_current({"93.pbs01", 0}, gone));  // its watcher stops rebuilding
  EXPECT_EQ(book.current_generation({"93.pbs01", 1}), 0u);
  book.release({"93.pbs01", 1}, true);
  EXPECT_EQ(book.current_generation({"93.pbs01", 1}), 0u);
  EXPECT_TRUE(book.is_current({"94.pbs01", 0}, kept));
}

}  // namespace
}  // namespace vantrel::launcher
