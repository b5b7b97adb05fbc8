// The Slurm adapter: squeue, scontrol and sbatch output read from captures
// of the sandbox's real Slurm, and the exact commands and job script.
#include <gtest/gtest.h>

#include "platform/shell_words.h"
#include "schedulers/slurm.h"
#include "schedulers/slurm_commands.h"
#include "schedulers/slurm_parse.h"
#include "scheduler_rig.h"

namespace vantrel::schedulers {
namespace {

using testing::SchedulerRig;

// VANTREL_TEST_FIXTURES has to be a string literal, because it is joined to "/slurm/" at compile
// time. `name` is the file's name inside that folder.
std::string slurm_fixture(const std::string& name) { return testing::read_text(VANTREL_TEST_FIXTURES "/slurm/" + name); }

// Builds the "Heron" system record used by the adapter tests. The "cpu" node has both placeholders
// in its batch_opts; "old" deliberately lacks ${partition}, and the refusal test depends on that.
Json slurm_record(Json extra = Json::object()) {
  Json record = {{"name", "Heron"},
                 {"auth_type", "KAVROKerberos"},
                 {"dns", {"login1.heron"}},
                 {"scheduler", "Slurm"},
                 {"nodes", Json::array({{{"name", "cpu"}, {"batch_opts", "-N ${num_nodes} -p ${partition}"}},
                                        {{"name", "old"}, {"batch_opts", "-N ${num_nodes}"}}})},
                 {"bashrc_path", "/site/bashrc"},
                 {"projects_home", "/app/projects"}};
  // Replaces whole top-level values and does not merge them: passing "dns" with three hosts drops
  // login1.heron's one-entry list, and passing "nodes" would drop both node definitions.
  for (auto& [key, value] : extra.items()) record[key] = value;
  return record;
}

TEST(SlurmParse, SqueueOfTheRealSlurm) {
  slurm::SqueueListing listing = slurm::parse_squeue(slurm_fixture("squeue-u.txt"));
  // ASSERT, not EXPECT: the lines below index into the rows, and a shorter listing would be read
  // past its end.
  ASSERT_EQ(listing.rows.size(), 3u);
  EXPECT_EQ(listing.rows[0].job_id, "95");
  EXPECT_EQ(listing.rows[0].state_code, "PD");
  EXPECT_EQ(listing.rows[0].queue, "debug");
  EXPECT_EQ(listing.rows[2].job_id, "93");
  EXPECT_EQ(listing.rows[2].queue, "standard");
  EXPECT_TRUE(listing.notes.empty());
  // The error line before the heading is not a job.
  EXPECT_TRUE(slurm::parse_squeue(slurm_fixture("squeue-u-no-jobs.txt")).rows.empty());
  // Without a heading, parsing starts on the second line.
  EXPECT_EQ(slurm::parse_squeue("banner\n1 debug Vantrel ana PD 0:00 1 (None)").rows.size(), 1u);
}

// The listing with START_TIME, captured from the sandbox's Slurm: two
// jobs wait behind a running one and carry the scheduler's estimate.
TEST(SlurmParse, StartTimeColumnGivesTheEstimatedStart) {
  slurm::SqueueListing listing = slurm::parse_squeue(slurm_fixture("squeue-u-start.txt"));
  ASSERT_EQ(listing.rows.size(), 3u);
  EXPECT_TRUE(listing.notes.empty());
  EXPECT_EQ(listing.rows[0].start_time, "2026-12-16T01:49:27");
  EXPECT_EQ(listing.rows[0].node_list, "(Resources)");
  EXPECT_EQ(listing.rows[2].state_code, "R");
  EXPECT_EQ(listing.rows[2].node_list, "node02");
  EXPECT_EQ(listing.rows[2].minutes_running, 0);
  // A reason with blanks stays after the start; no estimate is "N/A".
  auto odd = slurm::parse_squeue(
      "JOBID PARTITION NAME USER ST TIME NODES START_TIME NODELIST(REASON)\n"
      "7 debug Vantrel ana PD 0:00 2 N/A (ReqNodeNotAvail, UnavailableNodes:node01)\n7x short");
  // The line "7x short" gives no row, only the single note checked below.
  ASSERT_EQ(odd.rows.size(), 1u);
  EXPECT_EQ(odd.rows[0].start_time, "N/A");
  // Only the first word of the reason is kept, so "(ReqNodeNotAvail, UnavailableNodes:node01)"
  // ends at the comma.
  EXPECT_EQ(odd.rows[0].node_list, "(ReqNodeNotAvail,");
  EXPECT_EQ(odd.notes.size(), 1u);
  // The default columns have no start.
  EXPECT_EQ(slurm::parse_squeue(slurm_fixture("squeue-u.txt")).rows[0].start_time, "");
}

// Slurm's times carry no zone and are read in the local one, so the test fixes TZ to a zone with
// summer time. New York is five hours behind UTC in December (01:49:27 becomes 06:49:27) and four
// in July (12:00 becomes 16:00).
TEST(SlurmParse, StartTimesAsUtc) {
  const char* zone = std::getenv("TZ");
  // Copied before setenv runs, since changing the variable can invalidate the text getenv pointed
  // to. Later `zone` is only compared with null.
  const std::string saved = zone ? zone : "";
  setenv("TZ", "America/New_York", 1);
  // Makes the C library take up the new TZ; without it, conversions could go on using the earlier
  // zone.
  tzset();
  EXPECT_EQ(slurm::start_time_as_utc("2026-12-16T01:49:27"), "2026-12-16T06:49:27Z");
  EXPECT_EQ(slurm::start_time_as_utc("2026-07-01T12:00:00"), "2026-07-01T16:00:00Z");  // summer time
  // Besides the words for "no estimate", a month 13, a blank in place of the "T" and missing
  // seconds each give an empty string, not an error or a guessed time.
  for (const char* none : {"N/A", "Unknown", "", "2026-13-01T00:00:00", "2026-12-16 01:49:27", "2026-12-16T01:49"})
    EXPECT_EQ(slurm::start_time_as_utc(none), "") << none;
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // not there must be removed, not set to "". Otherwise later tests in this process would run in
  // another zone.
  if (zone) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The expected values go through start_time_as_utc as well, so the test holds in whatever zone the
// machine uses.
TEST(SlurmListing, APendingJobCarriesTheEstimatedStartARunningOneNone) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  // The running job needs a cached walltime for its minutes left: 0:02:00 less 0 minutes run gives
  // the 2 checked at the end.
  rig.cache_job("Heron", "6524", {{"walltime", "0:02:00"}});
  rig.runner.answer(0, slurm_fixture("squeue-u-start.txt"));
  Json jobs = launcher->scheduler()->get_jobs("ana");
  EXPECT_EQ(jobs["6525"]["estimated_start"], slurm::start_time_as_utc("2026-12-16T01:49:27"));
  // Guards the comparison above, which would also pass if the conversion failed and both sides
  // were empty.
  EXPECT_NE(jobs["6525"]["estimated_start"], "");
  EXPECT_EQ(jobs["6526"]["estimated_start"], slurm::start_time_as_utc("2026-12-16T01:51:00"));
  EXPECT_EQ(jobs["6524"]["estimated_start"], "");
  EXPECT_EQ(jobs["6524"]["minutes_left"], 2);
}

TEST(SlurmParse, TimesAndOddLines) {
  slurm::SqueueListing listing = slurm::parse_squeue(slurm_fixture("squeue-u-edge.txt"));
  ASSERT_EQ(listing.rows.size(), 4u);
  EXPECT_EQ(listing.rows[0].minutes_running, 0);
  // One day is 1440 minutes, two hours are 120, and 3 more make 1563; the 4 seconds are dropped.
  EXPECT_EQ(listing.rows[1].minutes_running, 1563);  // 1-02:03:04
  EXPECT_EQ(listing.rows[2].minutes_running, 0);
  EXPECT_EQ(listing.rows[3].minutes_running, 12);    // 12:05 is minutes and seconds
  ASSERT_EQ(listing.notes.size(), 2u);
  // The job with the unreadable time is reported here and has no row: the four rows are jobs 864
  // to 867.
  EXPECT_EQ(listing.notes[0], (Note{logs::Level::Error, "Could not parse Time value 'INVALID' for 868."}));
  EXPECT_EQ(listing.notes[1].text.rfind("Could not parse line from squeue: ", 0), 0u);

  EXPECT_EQ(slurm::minutes_of_time("2-00:00:00"), 2880);
  EXPECT_EQ(slurm::minutes_of_time("1:2:3:4"), std::nullopt);
  // 120 minutes less 1563 is -1443: a job past its walltime gets a negative number, which is not
  // raised to zero.
  EXPECT_EQ(slurm::minutes_left("2:00:00", 1563), -1443);
  // A walltime of two parts is refused, although an elapsed time of two parts, such as 12:05
  // above, is read as minutes and seconds.
  EXPECT_EQ(slurm::minutes_left("2:00", 5), std::nullopt);
  EXPECT_EQ(slurm::sbatch_job_id(slurm_fixture("sbatch.txt")), "93");
  EXPECT_EQ(slurm::sbatch_job_id(""), std::nullopt);
}

TEST(SlurmParse, NodeListsAsSlurmNamesTheNodes) {
  struct Case {
    const char* list;
    std::vector<std::string> names;
  };
  // Leading zeros set the width of the numbers: 008-010 gives 008, 009, 010, while 9-11 grows from
  // one digit to two. A comma inside brackets separates numbers, one outside separates names, and
  // text after the bracket is added to each name.
  const Case cases[] = {
      {"node[01-02,05]", {"node01", "node02", "node05"}},
      {"node03", {"node03"}},
      {"node[9-11]", {"node9", "node10", "node11"}},           // as `scontrol show hostnames` gives them
      {"node[008-010]", {"node008", "node009", "node010"}},
      {"gpu[1-2],node05", {"gpu1", "gpu2", "node05"}},
      {"rack1-n[01-02]-ib", {"rack1-n01-ib", "rack1-n02-ib"}},
      {"n[7-99999999999999999999]", {"n7-99999999999999999999"}},  // too big to count: as written
  };
  for (const auto& c : cases) EXPECT_EQ(slurm::expand_node_list(c.list), c.names) << c.list;

  auto running = slurm::parse_scontrol_nodes(slurm_fixture("scontrol-show-job-running-2-nodes.txt"));
  EXPECT_EQ(running.node_list, "node[01-02]");
  EXPECT_EQ(running.batch_host, "node01");
  auto pending = slurm::parse_scontrol_nodes(slurm_fixture("scontrol-show-job-pending.txt"));
  // For a pending job both fields are nullopt, which callers must tell apart from a node name
  // before using them.
  EXPECT_EQ(pending.node_list, std::nullopt);
  EXPECT_EQ(pending.batch_host, std::nullopt);
}

TEST(SlurmParse, NodeFeaturesOfTheRealSlurm) {
  auto features = slurm::parse_scontrol_node_features(slurm_fixture("scontrol-show-node-2-nodes.txt"));
  EXPECT_EQ(features, (std::map<std::string, std::vector<std::string>>{{"node01", {"cpu"}}, {"node02", {"gpu"}}}));
  // No active list: the available one; "(null)": none; nothing: no nodes.
  features = slurm::parse_scontrol_node_features(
      "NodeName=n1 AvailableFeatures=big,gpu\nNodeName=n2\n   ActiveFeatures=(null)\nNodeName= junk\n");
  // The ActiveFeatures line belongs to the last NodeName before it, so n2 gets the empty list.
  // "NodeName= junk" has no name directly after the equals sign and adds no entry.
  EXPECT_EQ(features, (std::map<std::string, std::vector<std::string>>{{"n1", {"big", "gpu"}}, {"n2", {}}}));
  // Error text instead of node records gives an empty map, not an exception.
  EXPECT_TRUE(slurm::parse_scontrol_node_features("slurm_load_node error: Invalid node name").empty());

  // A feature that the site also lists wins even when it is not the first one: {"a100", "gpu"}
  // gives "gpu". With no match the node's first feature is taken, and with no features the result
  // is empty.
  const std::vector<std::string> site = {"cpu", "gpu"};
  EXPECT_EQ(slurm::node_type_of({"a100", "gpu"}, site), "gpu");  // the feature the catalogue names
  EXPECT_EQ(slurm::node_type_of({"a100", "bigmem"}, site), "a100");
  EXPECT_EQ(slurm::node_type_of({}, site), "");
}

TEST(SlurmJobScript, LinesInOrder) {
  // The number is the length of the final sleep in seconds, and the last value turns the clean-up
  // lines on or off.
  slurm::ScriptOptions options{"~/.Vantrel/launch/launch-100.sh", "/site/bashrc", "/app/projects", 3595, false};
  // Neighbouring literals without a comma join, so the PBS_JOBID and PBS_NODES entries are one
  // script line each and the list has nine lines. Sourcing the site's bashrc comes before the
  // lines that use env and python3.
  const std::vector<std::string> expected = {
      "#!/bin/bash -l",
      "export SHELL=bash",
      "set +e",
      ". /site/bashrc",
      "rm -f ~/.Vantrel/launch/launch-100.sh",
      "env | grep SLURM > $HOME/.Vantrel/env/$(echo $SLURM_JOB_ID).txt",
      "echo PBS_JOBID=$(env |grep SLURM_JOB_ID | cut -d'=' -f2) >> $HOME/.Vantrel/env/$(echo $SLURM_JOB_ID | cut "
      "-d'.' -f1).txt",
      "echo PBS_NODES=$(python3 /app/projects/datools/utils/parse_slurm_nodelist.py \"$SLURM_NODELIST\") >> "
      "$HOME/.Vantrel/env/$(echo $SLURM_JOB_ID | cut -d'.' -f1).txt",
      "sleep 3595",
  };
  EXPECT_EQ(slurm::job_script(options), expected);
  options.job_cleanup = true;
  auto with_cleanup = slurm::job_script(options);
  // The clean-up adds two lines, 9 becoming 11. They start at index 8, where the long sleep stands
  // without clean-up, because nothing placed after that sleep would run until it ended.
  ASSERT_EQ(with_cleanup.size(), expected.size() + 2);
  EXPECT_EQ(with_cleanup[8], "sleep 30");
  EXPECT_EQ(with_cleanup[9],
            "ssh localhost -o StrictHostKeyChecking=accept-new \"bash -c 'nohup "
            "$PROJECTS_HOME/datools/utils/job-cleanup.sh $$ $SLURM_JOB_ID 2>&1 >/dev/null &'\"");
}

TEST(SlurmSubmit, TheSbatchCommandAndTheNewRecord) {
  SchedulerRig rig;
  rig.context.scheduler_settings.job_cleanup_system = "Heron";
  auto launcher = rig.launcher(slurm_record({{"scheduler_path", "/opt/slurm/bin"}}));
  rig.runner.answer(0);  // scp
  rig.runner.answer(0);  // chmod
  rig.runner.answer(0, "Submitted batch job 864");
  // The arguments after the user are account, hours, node type, node count and queue. The queue
  // "default" is not handed to sbatch as it stands; the command below has "-p standard".
  Submission s = launcher->scheduler()->submit_job("ana", "ABC123", "2", "cpu", "2", "default");
  EXPECT_EQ(s.job_id, "864");
  ASSERT_EQ(rig.count(), 3u);
  EXPECT_EQ(rig.runner.requests[0].argv[0], "/usr/bin/scp");
  const std::string launch_file = rig.runner.requests[0].argv.back().substr(std::string("ana@login1.heron:").size());
  EXPECT_TRUE(launch_file.starts_with("~/.Vantrel/launch/launch-") && launch_file.ends_with(".sh")) << launch_file;
  EXPECT_EQ(rig.inner(1), "chmod +x " + launch_file);
  // The filled-in batch_opts come first, then the walltime made from the hours (2 becomes
  // 2:00:00), then the account. The script has to be last, since sbatch passes words after it to
  // the script.
  EXPECT_EQ(rig.inner(2), "/opt/slurm/bin/sbatch -o $HOME/.Vantrel/logs/slurm-%j.out -e "
                          "$HOME/.Vantrel/logs/slurm-%j.err -J Vantrel -N 2 -p standard -t 2:00:00 -A ABC123 " +
                              launch_file);
  // The runner read the local file while the scp request was being answered. Two hours are 7200
  // seconds, and the script compared below sleeps five less, 7195.
  ASSERT_EQ(rig.runner.scripts.size(), 1u);
  // JOB_CLEANUP_SYSTEM names this system: its script starts the clean-up.
  EXPECT_EQ(rig.runner.scripts[0],
            script_text(slurm::job_script({launch_file, "/site/bashrc", "/app/projects", 7195, true})));

  Json record = s.record;  // the adapter returns the record; the launcher stores it
  EXPECT_EQ(record["state"], "Queued");
  EXPECT_EQ(record["queue"], "standard");
  EXPECT_EQ(record["node_type"], "cpu");
  // The count stays the text that was passed in, not a number.
  EXPECT_EQ(record["node_count"], "2");
  EXPECT_EQ(record["walltime"], "2:00:00");
  EXPECT_EQ(record["parent"], "");
}

// A submission whose answer was lost may have made a job: asking another
// login host could make a second one. Only a host that was never reached
// makes way for the next.
TEST(SlurmSubmit, OneRequestSubmitsAtMostOneJob) {
  struct Case {
    platform::ProcessResult failure;
    size_t submissions;
  };
  // The exit code cannot decide this: ssh ends with 255 both for a dropped connection and for a
  // refused one. The error text tells them apart, so only "Connection refused" and "Could not
  // resolve hostname" lead to a second submission here.
  const std::vector<Case> cases = {
      {{"", "Connection to login1.heron closed by remote host.", 255, false}, 1},
      {{"", "", 225, true}, 1},
      {{"", "client_loop: send disconnect: Broken pipe", 255, false}, 1},
      {{"", "ssh: connect to host login1.heron port 22: Connection refused", 255, false}, 2},
      {{"", "ssh: Could not resolve hostname login1.heron: Name or service not known", 255, false}, 2},
  };
  for (const auto& c : cases) {
    SchedulerRig rig;
    auto launcher = rig.launcher(slurm_record({{"dns", {"login1.heron", "login2.heron", "login3.heron"}}}));
    rig.runner.answer(0);  // scp
    rig.runner.answer(0);  // chmod
    rig.runner.answer(c.failure);
    // A spare success for a second host. Where one submission is expected it must stay unused; a
    // wrong retry would show up as job 864.
    rig.runner.answer(0, "Submitted batch job 864");
    Submission s = launcher->scheduler()->submit_job("ana", "", "1", "cpu", "1", "default");
    // Counts the requests that contain sbatch and not the total, as the copy and the chmod are
    // requests too. Each comparison adds 0 or 1.
    size_t sbatch = 0;
    for (size_t i = 0; i < rig.count(); ++i) sbatch += rig.inner(i).find("sbatch") != std::string::npos;
    EXPECT_EQ(sbatch, c.submissions) << c.failure.err;
    // When the answer was lost the caller gets an empty job id, even though a job may exist on the
    // system.
    EXPECT_EQ(s.job_id, c.submissions == 2 ? "864" : "") << c.failure.err;
    // The retry must go to the next host in the record's order, login2, and not back to login1.
    if (c.submissions == 2) {
      EXPECT_NE(rig.runner.line(rig.count() - 1).find("ana@login2.heron"), std::string::npos);
    }
  }
}

TEST(SlurmSubmit, AccountsQueuesAndRefusals) {
  struct Case {
    const char* account;
    std::optional<std::string> queue;
    const char* options;
  };
  // "NONE", "N/A" and "no" all mean no account, so no -A is written, and a missing or empty queue
  // becomes "standard". The closing " ~" is the start of the script's path, which proves that
  // nothing else stands before it. Unquoted, the ";" in the last queue would end the sbatch
  // command and start another.
  const Case cases[] = {
      {"NONE", std::nullopt, "-N 1 -p standard -t 1:00:00 ~"},
      {"N/A", "", "-N 1 -p standard -t 1:00:00 ~"},
      {"no", "debug", "-N 1 -p debug -t 1:00:00 ~"},
      {"my project", "my queue;x", "-N 1 -p 'my queue;x' -t 1:00:00 -A 'my project' ~"},
  };
  for (const auto& c : cases) {
    SchedulerRig rig;
    auto launcher = rig.launcher(slurm_record());
    rig.runner.answer(0);
    rig.runner.answer(0);
    rig.runner.answer(0, "Submitted batch job 5");
    launcher->scheduler()->submit_job("ana", c.account, "1", "cpu", "1", c.queue);
    EXPECT_NE(rig.inner(2).find(std::string("-J Vantrel ") + c.options), std::string::npos) << rig.inner(2);
  }

  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  Scheduler& s = *launcher->scheduler();
  // The hours are checked before anything is sent, which is why the request count is still zero
  // afterwards.
  Submission fractional = s.submit_job("ana", "", "1.5", "cpu", "1");
  EXPECT_EQ(fractional.job_id, "");
  EXPECT_EQ(fractional.error, "hours must be a whole number, not '1.5'");
  EXPECT_EQ(rig.count(), 0u);

  // The script is in place before the node definition is looked up.
  Submission missing = s.submit_job("ana", "", "1", "gpu", "1");
  EXPECT_EQ(missing.job_id, "");
  EXPECT_EQ(missing.error, "Node definition not found for 'gpu'. Please update systems.json file!");
  // "old" is found, but its batch_opts has no ${partition}, so a chosen queue would be lost
  // without a word; the submission is refused instead.
  Submission placeholder = s.submit_job("ana", "", "1", "old", "1");
  EXPECT_EQ(placeholder.error,
            "Cannot modify batch_opts since 'num_nodes' or 'partition' replacement string was NOT found. Please "
            "update systems.json file!");
  EXPECT_EQ(rig.count(), 4u);  // two copies and two chmods, no sbatch

  rig.runner.answer(0);
  rig.runner.answer(0);
  // When sbatch itself fails, its error output is handed on unchanged as the submission's error.
  rig.runner.answer(1, "", "sbatch: error: invalid partition specified: nope");
  Submission failed = s.submit_job("ana", "", "1", "cpu", "1", "nope");
  EXPECT_EQ(failed.job_id, "");
  EXPECT_EQ(failed.error, "sbatch: error: invalid partition specified: nope");
  EXPECT_TRUE(rig.cached("Heron").empty());
}

TEST(SlurmListing, MinutesLeftFromTheCachedWalltime) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  rig.cache_job("Heron", "864", {{"walltime", "2:00:00"}});
  rig.cache_job("Heron", "865", {{"walltime", "2:00:00"}});
  rig.cache_job("Heron", "867", {{"walltime", "soon"}});
  rig.runner.answer(0, slurm_fixture("squeue-u-edge.txt"));
  Json jobs = launcher->scheduler()->get_jobs("ana");
  // The format holds blanks and so has to stay quoted through two shells: the login shell that
  // starts bash -l, and that bash itself. The checks below split the command once for each.
  EXPECT_EQ(rig.inner(0), "squeue -u ana -o '%.18i %.9P %.8j %.8u %.2t %.10M %.6D %.20S %R'");
  // The login host's shell runs bash -l, whose reading keeps the format one word.
  auto inner = platform::split_shell_words(rig.runner.requests[0].argv.back());
  ASSERT_TRUE(inner && inner->size() == 4u) << rig.runner.requests[0].argv.back();
  EXPECT_EQ(inner->at(3), rig.inner(0));
  EXPECT_EQ(platform::split_shell_words(inner->at(3))->back(), "%.18i %.9P %.8j %.8u %.2t %.10M %.6D %.20S %R");

  // Walltime 2:00:00 is 120 minutes, less 0 minutes run. The host lists are empty here;
  // get_exec_host_and_exec_vnode fills such lists from scontrol.
  EXPECT_EQ(jobs["864"], (Json{{"state", "RUNNING"}, {"exec_host", Json::array()}, {"exec_vnode", Json::array()},
                               {"minutes_running", 0}, {"minutes_left", 120}, {"queue", "standard"},
                               {"estimated_start", ""}}));
  EXPECT_EQ(jobs["865"]["minutes_running"], 1563);
  EXPECT_EQ(jobs["865"]["minutes_left"], -1443);
  EXPECT_EQ(jobs["866"]["state"], "PENDING");
  // The job is still waiting, so there is no time to count down and the value is the text "--"
  // where other jobs have a number. Readers of minutes_left must expect both types.
  EXPECT_EQ(jobs["866"]["minutes_left"], "--");
  // 867 is cached but its walltime cannot be read: left out, with a warning.
  EXPECT_FALSE(jobs.contains("867"));
  EXPECT_TRUE(rig.logged("Could not calc minutes left for job '867'"));
  EXPECT_EQ(jobs.size(), 3u);

  // A running job without a cache record keeps "--".
  SchedulerRig other;
  // A second rig has its own folder and cache file, so the records cached above do not reach this
  // launcher.
  auto fresh = other.launcher(slurm_record());
  other.runner.answer(0, slurm_fixture("squeue-u-edge.txt"));
  Json uncached = fresh->scheduler()->get_jobs("ana");
  EXPECT_EQ(uncached["864"]["minutes_left"], "--");
  EXPECT_TRUE(other.logged("No job info for '864'. Setting default min_left value."));
  // Every job of the user, when the user is the filter.
  other.runner.answer(0, slurm_fixture("squeue-u-edge.txt"));
  EXPECT_TRUE(fresh->scheduler()->get_jobs("ana", "user").contains("867"));
}

TEST(SlurmNodes, HostsAndExpandedVnodes) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  rig.runner.answer(0, slurm_fixture("scontrol-show-job-node-ranges.txt"));
  // The host comes from BatchHost alone, the vnodes from the whole NodeList with its ranges
  // written out: node[01-02,05] gives three names.
  ExecNodes nodes = launcher->scheduler()->get_exec_host_and_exec_vnode("ana", "865");
  EXPECT_EQ(rig.inner(0), "scontrol show job 865");
  EXPECT_EQ(nodes.exec_host, std::vector<std::string>{"node01"});
  EXPECT_EQ(nodes.exec_vnode, (std::vector<std::string>{"node01", "node02", "node05"}));
  EXPECT_TRUE(nodes.exec_vnode_types.empty());

  rig.runner.answer(0, slurm_fixture("scontrol-show-job-pending.txt"));
  // A job without nodes gives empty lists and two log messages, not an error.
  ExecNodes none = launcher->scheduler()->get_exec_host_and_exec_vnode("ana", "95");
  EXPECT_TRUE(none.exec_host.empty() && none.exec_vnode.empty());
  EXPECT_TRUE(rig.logged("Could not parse NodeList from scontrol stdout!"));
  EXPECT_TRUE(rig.logged("Could not parse BatchHost from scontrol stdout!"));
}

}  // namespace
}  // namespace vantrel::schedulers
