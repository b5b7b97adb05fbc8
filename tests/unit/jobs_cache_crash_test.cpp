#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "comms/jobs_cache.h"
#include "comms/jobs_cache_store.h"
#include "test_support.h"

namespace vantrel::comms {
namespace {

// Counts its writes in the file, each one large enough that a kill often
// lands in the middle of it; tells the parent after the first.
[[noreturn]] void write_until_killed(const std::filesystem::path& file, int ready_fd) {
  const Json payload = Json::array({{{"name", std::string(20000, 'x')}}});
  for (bool told = false;; told = true) {
    JobsCacheStore::of(file).transact([&](Json& content) {
      content["A"]["n"] = content["A"].value("n", 0) + 1;
      content["A"]["apps"] = payload;
      return Change::Write;
    });
    if (!told && write(ready_fd, "r", 1) != 1) _exit(3);
  }
}

std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp") != std::string::npos) found.push_back(entry.path().string());
  return found;
}

// A writer killed at any moment never leaves a file that does not parse,
// never takes back what it wrote before, and leaves nothing behind once the
// next transaction has run.
TEST(JobsCacheCrash, KillNineDuringWritesKeepsTheFileWholeAndMovingForward) {
  testing::TempDir dir;
  const auto file = dir.path() / "jobs_cache.json";
  _create_jobs_cache_file(file, {"A"});
  std::mt19937 random(12345);
  int previous = 0;
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    if (writer == 0) write_until_killed(file, ready[1]);
    pollfd first_write{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&first_write, 1, 10000), 1) << "round " << round << ": the writer never wrote";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random)));
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    Json parsed = Json::parse(testing::read_text(file), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round;
    const int count = parsed["A"].value("n", 0);
    ASSERT_GT(count, previous) << "round " << round << ": the writes of this round are not in the file";
    previous = count;

    JobsCacheStore::of(file).transact([&](Json& content) {
      content["A"]["checked"] = round;
      return Change::Write;
    });
    ASSERT_EQ(temporaries_in(dir.path()), std::vector<std::string>{}) << "round " << round;
    ASSERT_EQ(platform::read_json_file(file)["A"]["n"], count);
  }
}

}  // namespace
}  // namespace vantrel::comms
