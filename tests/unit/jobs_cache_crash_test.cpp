#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "comms/jobs_cache.h"
#include "test_support.h"

namespace vantrel::comms {
namespace {

// A writer killed at any moment never leaves a file that does not parse.
TEST(JobsCacheCrash, KillNineDuringWritesNeverCorruptsTheFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "jobs_cache.json";
  _create_jobs_cache_file(file, {"A"});
  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    pid_t writer = fork();
    if (writer == 0) {
      Json content = {{"A", Json::object()}};
      for (int i = 0;; ++i) {
        content["A"][std::to_string(i)] = {{"state", "Running"}, {"apps", Json::array({{{"name", std::string(200, 'x')}}})}};
        write_jobs_cache(file, content);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 20000)(random)));
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    Json parsed = Json::parse(testing::read_text(file), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round;
    ASSERT_TRUE(parsed.contains("A"));
  }
}

}  // namespace
}  // namespace vantrel::comms
