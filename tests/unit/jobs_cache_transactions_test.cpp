// Concurrent writers of the jobs cache, in threads and in processes: every
// change is a transaction, so nothing any writer wrote is lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "comms/jobs_cache.h"
#include "comms/jobs_cache_store.h"
#include "comms/remote_communicator.h"
#include "jobs_cache_fixture.h"
#include "fake_command_runner.h"
#include "logs/log_system.h"
#include "test_support.h"

namespace vantrel::comms {
namespace {

class JobsCacheTransactions : public JobsCacheFixture {};

// Writer `who` adds its own jobs and owns one key of the shared job "s".
void write_as(RemoteCommunicator& channel, const std::string& who, int count) {
  for (int i = 0; i < count; ++i) {
    Json record = RemoteCommunicator::job_cache_structure();
    record["queue"] = who;
    channel.update_jobs_cache_file(who + "-" + std::to_string(i), record);
    channel.patch_job("s", Json{{who, i}});
  }
}

TEST_F(JobsCacheTransactions, TwoThreadsWritingDisjointAndSharedRecordsLoseNothing) {
  auto first = launcher("A"), second = launcher("A"), other = launcher("B");
  first->update_jobs_cache_file("s", RemoteCommunicator::job_cache_structure());
  std::thread one([&] { write_as(*first, "t1", 60); });
  std::thread two([&] { write_as(*second, "t2", 60); });
  std::thread three([&] { write_as(*other, "t3", 30); });
  one.join();
  two.join();
  three.join();
  Json content = file();
  EXPECT_EQ(content["A"].size(), 121u);
  EXPECT_EQ(content["A"]["s"]["t1"], 59);
  EXPECT_EQ(content["A"]["s"]["t2"], 59);
  EXPECT_EQ(content["B"].size(), 30u);  // "s" is not B's: patches of a job not cached make nothing
  EXPECT_EQ(content["A"]["s"]["state"], "");  // a patch leaves the other keys alone
}

TEST_F(JobsCacheTransactions, TwoProcessesWritingDisjointAndSharedRecordsLoseNothing) {
  const auto path = context.jobs_cache_file;
  auto mine = launcher("A");
  mine->update_jobs_cache_file("s", RemoteCommunicator::job_cache_structure());  // memory now holds the file

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> writers;
  for (const std::string who : {"p1", "p2"}) {
    pid_t pid = fork();
    if (pid == 0) {
      char start;
      if (read(go[0], &start, 1) != 1) _exit(3);
      // The store alone: a child of a forked test must not touch loggers.
      for (int i = 0; i < 150; ++i) {
        JobsCacheStore::of(path).transact([&](Json& content) {
          content["A"][who + "-" + std::to_string(i)] = Json{{"queue", who}};
          content["A"]["s"][who] = i;
          return Change::Write;
        });
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(go[0]);
  close(go[1]);

  // This process's memory is stale now; its next write must not show it.
  mine->patch_job("s", Json{{"state", "Running"}});
  Json content = file();
  EXPECT_EQ(content["A"].size(), 301u);
  EXPECT_EQ(content["A"]["s"]["p1"], 149);
  EXPECT_EQ(content["A"]["s"]["p2"], 149);
  EXPECT_EQ(content["A"]["s"]["state"], "Running");
  EXPECT_EQ(mine->retrieve_job_info_from_cache_file("p2-149")["queue"], "p2");
}

TEST_F(JobsCacheTransactions, PatchesTouchOnlyTheirKeysAndNeverRecreateAJob) {
  auto a = launcher("A");
  Json record = RemoteCommunicator::job_cache_structure();
  record["apps"] = Json::array({{{"name", "jupyter"}, {"stopped", false}}});
  a->update_jobs_cache_file("5", record);
  EXPECT_TRUE(a->patch_job("5.server", Json{{"logged_status", true}}));
  Json stored = file()["A"]["5"];
  EXPECT_EQ(stored["logged_status"], true);
  EXPECT_EQ(stored["apps"][0]["name"], "jupyter");
  std::vector<std::string> keys;
  for (auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), RemoteCommunicator::job_cache_structure().size());  // order and set of keys kept

  EXPECT_FALSE(a->patch_job("6", Json{{"logged_status", true}}));
  a->remove_job_from_jobs_cache_file("5");
  EXPECT_FALSE(a->patch_job("5", Json{{"logged_status", true}}));
  EXPECT_EQ(file()["A"], Json::object());
}

TEST_F(JobsCacheTransactions, WritesAreOwnerOnlyAndLeaveNoTemporaries) {
  auto a = launcher("A");
  a->update_jobs_cache_file("1", RemoteCommunicator::job_cache_structure());
  // A writer killed mid-write leaves its temporary; the next write sweeps it.
  testing::write_text(dir.path() / ".jobs_cache.json.tmp999-dead", "{\"A\": ");
  a->patch_job("1", Json{{"state", "Queued"}});
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (name.rfind("jobs_cache.json", 0) == 0) {
      EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << name;
    }
  }
}

}  // namespace
}  // namespace vantrel::comms
