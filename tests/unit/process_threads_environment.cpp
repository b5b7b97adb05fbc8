// The program stops its background threads on the way out (exit_now); a
// test binary ends through main's return instead, so it does the same once
// every test has run. Without it a launch's or a status check's thread may
// still use a logger while static destructors run, and ThreadSanitizer
// reports the finished threads nobody joined.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "platform/thread_owner.h"

namespace {

class JoinProcessThreadsAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    const size_t left = vantrel::platform::process_threads().stop_and_join(std::chrono::seconds(20));
    if (left > 0) std::cerr << left << " background thread(s) still running after 20 s\n";
  }
};

const auto* const join_process_threads_at_the_end =
    ::testing::AddGlobalTestEnvironment(new JoinProcessThreadsAtTheEnd);

}  // namespace
