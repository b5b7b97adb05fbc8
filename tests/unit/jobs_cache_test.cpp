/*
 * Drives channels against a real cache file and checks three places: the JSON on disk, the
 * combined log and the commands the runner recorded. The first tests cover storing, removing and
 * looking up jobs, the next ones start-up repair and a system the file lacks. The last two queue
 * answers in the runner or cache a job first, then check what user checks and job clean-up make of
 * them.
 */
#include <gtest/gtest.h>

#include "comms/jobs_cache.h"
#include "comms/remote_communicator.h"
#include "jobs_cache_fixture.h"
#include "fake_command_runner.h"
#include "logs/log_system.h"
#include "test_support.h"

namespace vantrel::comms {
namespace {

class JobsCacheTest : public JobsCacheFixture {};

TEST_F(JobsCacheTest, WritesUnderTheShortIdAndNeverWritesDeletedJobsBack) {
  auto a = launcher("A");
  Json record = RemoteCommunicator::job_cache_structure();
  record["queue"] = "débug";
  a->update_jobs_cache_file("12345.pbsserver", record);
  // The id is cut at the first dot, so "12345.pbsserver" is stored as "12345".
  Json stored = file()["A"]["12345"];
  EXPECT_EQ(stored["queue"], "débug");
  EXPECT_EQ(stored["last_update"].get<std::string>().size(), 17u);
  // On disk the é is an ASCII escape; parsing turns it back, which is why the check above sees the
  // plain letter.
  EXPECT_NE(testing::read_text(context.jobs_cache_file).find("d\\u00e9bug"), std::string::npos);

  a->remove_job_from_jobs_cache_file("12345");
  EXPECT_FALSE(file()["A"].contains("12345"));
  // A late update for a removed job is dropped because removal put its id on the ignore list;
  // otherwise the job would reappear in the file.
  a->update_jobs_cache_file("12345", record);
  EXPECT_FALSE(file()["A"].contains("12345"));
  EXPECT_TRUE(a->job_status().is_ignored("12345"));
  // Removing a job that was never cached is no error.
  a->remove_job_from_jobs_cache_file("999");
  EXPECT_TRUE(a->job_status().is_ignored("999"));
}

TEST_F(JobsCacheTest, RemovingAnApplicationKeepsTheOthersIndexes) {
  auto a = launcher("A");
  Json record = RemoteCommunicator::job_cache_structure();
  record["apps"] = Json::array({{{"name", "one"}}, {{"name", "two"}}, {{"name", "three"}}});
  a->update_jobs_cache_file("7", record);
  a->remove_application_from_job_in_jobs_cache_file("7", 1);
  Json apps = file()["A"]["7"]["apps"];
  ASSERT_EQ(apps.size(), 3u);
  // Index 1 becomes an empty object instead of being erased, so "three" stays at index 2 and
  // indexes held elsewhere still point to the right application.
  EXPECT_EQ(apps[1], Json::object());
  EXPECT_EQ(apps[2]["name"], "three");
}

TEST_F(JobsCacheTest, RetrieveReadsTheFileOnceThenMemory) {
  auto writer = launcher("B");
  writer->update_jobs_cache_file("3", RemoteCommunicator::job_cache_structure());
  // A second channel starts with nothing in memory, so its first lookup has to fall through to the
  // file that the writer changed.
  auto reader = launcher("B");
  EXPECT_EQ(reader->retrieve_job_info_from_cache_file("3.server")["state"], "");
  EXPECT_NE(logged().find("Could not find 3 in jobs cache variable.  Now checking jobs cache file."), std::string::npos);
  EXPECT_TRUE(reader->retrieve_job_info_from_cache_file("4").empty());
  EXPECT_NE(logged().find("Could not find 4 in jobs cache file."), std::string::npos);
  // A system name that is not in the file returns the whole content, while a known one returns
  // only its jobs.
  EXPECT_EQ(retrieve_jobs_cache_file(context.jobs_cache_file, "X"), file());
  EXPECT_TRUE(retrieve_jobs_cache_file(context.jobs_cache_file, "B").contains("3"));
}

TEST_F(JobsCacheTest, StartUpReconcilesWithTheCatalogue) {
  testing::write_text(context.jobs_cache_file, R"({"B": {"1": {"state": "R"}}, "C": {"2": {}}})");
  jobs_cache_file_setup(context.jobs_cache_file, {"A", "B"}, logging.root());
  Json content = file();
  std::vector<std::string> names;
  for (auto& [name, jobs] : content.items()) names.push_back(name);
  // B was already in the file and keeps its place and its job, A is appended empty, and C is
  // dropped because the list of systems does not name it.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(content["B"]["1"]["state"], "R");

  // A system entry that is not an object would break that system for good.
  testing::write_text(context.jobs_cache_file, R"({"A": [], "B": {"1": {}}})");
  jobs_cache_file_setup(context.jobs_cache_file, {"A", "B"}, logging.root());
  // Only the damaged entry is reset: A's array becomes an empty object, while B keeps job "1".
  EXPECT_EQ(file(), Json({{"A", Json::object()}, {"B", {{"1", Json::object()}}}}));
  EXPECT_NE(logged().find("held no jobs object for A: it starts again empty."), std::string::npos);
  launcher("A")->update_jobs_cache_file("2", Json::object());
  EXPECT_TRUE(file()["A"].contains("2"));

  // A corrupted file is replaced, and kept beside for the user.
  const std::string corrupt = "{\"B\": {\"1\": ";
  testing::write_text(context.jobs_cache_file, corrupt);
  jobs_cache_file_setup(context.jobs_cache_file, {"A", "B"}, logging.root());
  EXPECT_EQ(file(), Json({{"A", Json::object()}, {"B", Json::object()}}));
  EXPECT_NE(logged().find("is corrupted"), std::string::npos);
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().rfind("jobs_cache.json.corrupt-", 0) == 0) kept.push_back(entry.path());
  // The copy's name starts with "jobs_cache.json.corrupt-"; it must hold the same bytes as the
  // broken file and be readable and writable by the owner alone.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_text(kept[0]), corrupt);
  EXPECT_EQ(std::filesystem::status(kept[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // With no file at all, setup creates one with an empty entry for the given system.
  std::filesystem::remove(context.jobs_cache_file);
  jobs_cache_file_setup(context.jobs_cache_file, {"A"}, logging.root());
  EXPECT_EQ(file(), Json({{"A", Json::object()}}));
}

TEST_F(JobsCacheTest, AnOperationOnAFileWithoutTheSystemFailsToItsCaller) {
  auto unknown = launcher("Z");
  EXPECT_THROW(unknown->update_jobs_cache_file("1", Json::object()), platform::JsonFileError);
  // The lock was released: others go on.
  launcher("A")->update_jobs_cache_file("1", Json::object());
  EXPECT_TRUE(file()["A"].contains("1"));
}

// The JSON is taken from between two of these markers, so login text such as "motd" before the
// first one does no harm.
const std::string kToken = "Vantrel-json-token";

TEST_F(JobsCacheTest, UserChecksAreReusedForAnHourAndReadWarnings) {
  auto a = launcher("A");
  runner.answer(0, "motd\n" + kToken + R"({"$HOME": "/home/ana", "$PROJECTS_HOME": "/p"})" + kToken);
  EXPECT_TRUE(a->run_user_checks_set_hpc_vars("ana"));
  EXPECT_EQ(runner.requests[0].argv.back(), "/p/datools/utils/user_checks_json.sh");
  EXPECT_EQ(a->hpc_variables()["$HOME"], "/home/ana");
  EXPECT_TRUE(a->run_user_checks_set_hpc_vars("ana"));
  EXPECT_EQ(runner.requests.size(), 1u);  // reused

  // Output without markers but with a warning counts as a failed check, and only the text after
  // "Warning: " is kept for the user. The age of 0 forces a new run instead of reusing the earlier
  // success.
  runner.answer(0, R"(WARNING {"ERROR" : Warning: a quota is near})");
  EXPECT_FALSE(a->run_user_checks_set_hpc_vars("ana", 0));
  EXPECT_EQ(a->job_status().value("", "warning"), "a quota is near");

  // An empty object is valid JSON but still a failure, and it clears the variables read earlier.
  runner.answer(0, kToken + "{}" + kToken);
  EXPECT_FALSE(a->run_user_checks_set_hpc_vars("ana", 0));
  EXPECT_TRUE(a->hpc_variables().empty());
  EXPECT_TRUE(a->run_user_checks_set_hpc_vars("ana"));  // the last success is still recent

  // The script failed with nothing on stderr, so its stdout is what ends up as the error text.
  runner.answer(1, "home folder missing", "");
  EXPECT_FALSE(a->run_user_checks_set_hpc_vars("ana", 0));
  EXPECT_EQ(a->job_status().value("", "qsub_stderr"), "home folder missing");
}

TEST_F(JobsCacheTest, CleanUpRunsEachStopCommandOnItsHostWithTheJobId) {
  auto a = launcher("A");
  a->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
  Json record = RemoteCommunicator::job_cache_structure();
  // Three applications, one usable: "lost" has no login node, "damaged" has a number for one, and
  // only "jupyter" names a host. The first two are logged and skipped without stopping the third.
  record["apps"] = Json::array({{{"name", "lost"}, {"stop", "kill-it"}},
                                {{"name", "damaged"}, {"stop", "kill-it"}, {"login_node", 42}},
                                {{"name", "jupyter"}, {"stop", "$HOME/stop.sh $RANDOM16"},
                                 {"login_node", "login2.a"}, {"RANDOM16", "abc123"}}});
  a->update_jobs_cache_file("HN123456", record);
  a->kill_all_processes_for_remote_applications("ana", a->hpc_data(), "HN123456");
  ASSERT_EQ(runner.requests.size(), 1u);
  EXPECT_EQ(runner.destination(0), "ana@login2.a");
  // $HOME comes from the channel's variables and $RANDOM16 from the application's own record, then
  // the quoted job id is appended. Quoting that again for bash turns each inner quote into '\'',
  // so the shell runs /home/ana/stop.sh abc123 'HN123456'.
  EXPECT_EQ(runner.posix_script(0), "bash -c -l '/home/ana/stop.sh abc123 '\\''HN123456'\\'''");
  EXPECT_NE(logged().find("because login node could not be found in jobs cache"), std::string::npos);
  EXPECT_NE(logged().find("Could not kill remote processes of damaged for job 'HN123456': its login node 42 is not a "
                          "host name."), std::string::npos);
  // The application's random value must not stay in the channel's variables, where a later command
  // could pick it up.
  EXPECT_FALSE(a->hpc_variables().contains("$RANDOM16"));
}

}  // namespace
}  // namespace vantrel::comms
