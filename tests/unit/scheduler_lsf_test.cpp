// The LSF adapter: bjobs records in the JSON mode of the sandbox's LSF
// personality and the odd ones (no times, no job ID, not JSON), bsub's
// command and answer.
#include <gtest/gtest.h>

#include "schedulers/lsf.h"
#include "schedulers/lsf_commands.h"
#include "schedulers/lsf_parse.h"
#include "scheduler_rig.h"

namespace vantrel::schedulers {
namespace {

using testing::SchedulerRig;
using Strings = std::vector<std::string>;

// VANTREL_TEST_FIXTURES has to expand to a string literal, because the compiler joins it to
// "/lsf/" as adjacent literals before the name is appended.
std::string fixture(const std::string& name) { return testing::read_text(VANTREL_TEST_FIXTURES "/lsf/" + name); }

// The two node definitions differ on purpose: "inference" holds the ${num_nodes} placeholder times
// 40 CPUs, while "flat" has a bare "-n 40" that a submission refuses. The queues include HIE,
// which matters when "default" is asked for.
Json lsf_record(Json extra = Json::object()) {
  Json record = {{"name", "Plover"},
                 {"auth_type", "KAVROKerberos"},
                 {"dns", {"plogin.example"}},
                 {"scheduler", "LSF"},
                 {"queues", Json::array({{{"name", "standard"}}, {{"name", "HIE"}}})},
                 {"nodes", Json::array({{{"name", "inference"}, {"batch_opts", "-n ${num_nodes}*40 -m inference"}},
                                        {{"name", "flat"}, {"batch_opts", "-n 40"}}})},
                 {"bashrc_path", "/site/bashrc"}};
  // Each key in extra replaces the whole top-level value and nothing is merged, so a test that
  // passes queues must give the complete array.
  for (auto& [key, value] : extra.items()) record[key] = value;
  return record;
}

// Parsing takes two steps: decode_bjobs tells whether the text was JSON at all, and
// parse_bjobs_records turns the records into rows and notes. Times are numbers where they could be
// read and the text "--" where not, so code using a row must handle both.
TEST(LsfParse, RecordsAndTheirTimes) {
  lsf::BjobsOutput real = lsf::decode_bjobs(fixture("bjobs-json.txt"));
  ASSERT_TRUE(real.decoded);
  lsf::BjobsListing rows = lsf::parse_bjobs_records(real.records);
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0].minutes_left, 59);
  EXPECT_EQ(rows.rows[0].minutes_running, 0);
  EXPECT_EQ(rows.rows[1].minutes_left, "--");  // pending: empty TIME_LEFT

  // Bad data costs as little as possible here. The record without a job ID leaves a note and no
  // row, while an unreadable time leaves a note and "--" in a row that is kept.
  lsf::BjobsListing edge = lsf::parse_bjobs_records(lsf::decode_bjobs(fixture("bjobs-json-edge.txt")).records);
  ASSERT_EQ(edge.rows.size(), 3u);
  EXPECT_EQ(edge.rows[0].job_id, "141123");
  EXPECT_EQ(edge.rows[0].minutes_left, 51);
  EXPECT_EQ(edge.rows[0].minutes_running, 9);
  EXPECT_EQ(edge.rows[1].minutes_left, "--");
  EXPECT_EQ(edge.rows[1].minutes_running, "--");
  EXPECT_EQ(edge.rows[2].minutes_left, "--");
  EXPECT_EQ(edge.rows[2].minutes_running, "--");
  ASSERT_EQ(edge.notes.size(), 3u);
  // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
  // rest of the note free.
  EXPECT_EQ(edge.notes[0].text.rfind("No job ID associates with job: ", 0), 0u);
  EXPECT_EQ(edge.notes[1].text, "Could not parse hours and minutes from time_left string '-': not h:m!");
  EXPECT_EQ(edge.notes[2].text, "Could not parse seconds from run_time string 'about a minute': not a number!");

  EXPECT_FALSE(lsf::decode_bjobs(fixture("bjobs-not-json.txt")).decoded);
  EXPECT_FALSE(lsf::decode_bjobs("").decoded);
  // An answer without jobs still counts as decoded, unlike the empty text above; the decoded flag
  // is what tells the two apart.
  lsf::BjobsOutput none = lsf::decode_bjobs(fixture("bjobs-json-no-jobs.txt"));
  EXPECT_TRUE(none.decoded && none.records.empty());
}

// Exact halves go to the even minute: 30 s is 0.5 and gives 0, 90 s is 1.5 and gives 2, 150 s is
// 2.5 and gives 2. Rounding halves up would give 1 and 3 for the first and last. Other values go
// to the nearest minute, so 525 s, or 8.75, gives 9.
TEST(LsfParse, RunTimeRoundsHalvesToEven) {
  const std::pair<const char*, long> cases[] = {{"29 second(s)", 0}, {"30 second(s)", 0}, {"31 second(s)", 1},
                                                {"90 second(s)", 2}, {"150 second(s)", 2}, {"525 second(s)", 9}};
  for (const auto& [text, minutes] : cases) EXPECT_EQ(lsf::run_time_minutes(text), minutes) << text;
  // 12 * 60 + 5 = 725. Without a colon there are no minutes to read, so the next case gives no
  // value instead of guessing whether 12 means hours.
  EXPECT_EQ(lsf::time_left_minutes("12:05 L"), 725);
  EXPECT_EQ(lsf::time_left_minutes("12 L"), std::nullopt);
  // The hours fit in a signed 64-bit integer, but times 60 they come to about 2.7e19, beyond its
  // limit of about 9.2e18. The range check therefore has to cover the multiplication as well as
  // the reading of the digits.
  EXPECT_EQ(lsf::time_left_minutes("444444444444444444:00 L"), std::nullopt);  // would overflow
}

TEST(LsfParse, ExecHostsAndBsubAnswers) {
  Notes notes;
  // Entries are separated by colons and have the form count*host. An entry that breaks the form,
  // by a missing count or a dot in the name, is left out with a note of its own, and the good
  // entries stay in their order.
  EXPECT_EQ(lsf::exec_hosts("40*inf010:40*inf019", notes), (Strings{"inf010", "inf019"}));
  EXPECT_EQ(lsf::exec_hosts("40*inf010:inf020:2*bad.host", notes), (Strings{"inf010"}));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].text, "Could not parse node name from string 'inf020'");

  EXPECT_EQ(lsf::bsub_job_id("Job <141123> is submitted to queue <standard>."), "141123");
  EXPECT_EQ(lsf::bsub_job_id(fixture("bsub.txt")), "99");
  EXPECT_EQ(lsf::bsub_queue(fixture("bsub.txt")), "HIE");
  // The "Job <...>" text must open the answer; an ID on a later line is not picked up.
  EXPECT_EQ(lsf::bsub_job_id("Warning: quota\nJob <5> is submitted"), std::nullopt);
}

TEST(LsfSubmit, TheBsubCommandScriptAndRecord) {
  SchedulerRig rig;
  auto launcher = rig.launcher(lsf_record());
  // Answers are used in the order they are queued. The first request copies the script to the
  // login host and the third is bsub, so its answer has to come last.
  rig.runner.answer(0);
  rig.runner.answer(0);
  rig.runner.answer(0, "Job <141123> is submitted to queue <standard>.");
  Submission s = launcher->scheduler()->submit_job("ana", "ABC123", "1", "inference", "2", "standard");
  EXPECT_EQ(s.job_id, "141123");
  const std::string launch_file = rig.runner.requests[0].argv.back().substr(std::string("ana@plogin.example:").size());
  // Two nodes times 40 CPUs give -n 80, and one hour becomes -W 60, as the limit is passed in
  // minutes.
  EXPECT_EQ(rig.inner(2), "bsub -n 80 -m inference -W 60 -q standard -P ABC123 -J Vantrel -o "
                          "$HOME/.Vantrel/logs/lsf-%J.out -e $HOME/.Vantrel/logs/lsf-%J.err " + launch_file);
  // The script deletes its own launch file, then saves the LSB_ variables in a file named after
  // the job ID, which is known once the job runs. The sleep holds the allocation for the full
  // hour, 1 * 3600 seconds.
  EXPECT_EQ(rig.runner.scripts.at(0),
            "#!/bin/bash -l\nexport SHELL=bash\nset +e\n. /site/bashrc\nrm -f " + launch_file +
                "\nenv | grep LSB_ > $HOME/.Vantrel/env/$(echo $LSB_JOBID).txt\nsleep 3600\n");
  Json record = s.record;  // the adapter returns the record; the launcher stores it
  EXPECT_EQ(record["state"], "Queued");
  EXPECT_EQ(record["queue"], "standard");
  EXPECT_EQ(record["node_count"], "2");
  EXPECT_EQ(record["walltime"], "1:00:00");
}

TEST(LsfSubmit, QueuesAndRefusals) {
  struct Case {
    Json queues;
    std::optional<std::string> requested;
    const char* in_command;
    const char* recorded;
  };
  // "default" turns into HIE when the system lists that queue and is otherwise passed on as it
  // stands. The answer names "normal" in all three cases, yet it is recorded just for the last
  // one: a queue that was asked for wins over the one in the answer.
  const Case cases[] = {
      {Json::array({{{"name", "HIE"}}}), "default", " -W 120 -q HIE -J", "HIE"},
      {Json::array({{{"name", "standard"}}}), "default", " -W 120 -q default -J", "default"},
      // No queue asked for: LSF's own default, named in its answer.
      {Json::array({{{"name", "HIE"}}}), std::nullopt, " -W 120 -J", "normal"},
  };
  for (const auto& c : cases) {
    SchedulerRig rig;
    auto launcher = rig.launcher(lsf_record({{"queues", c.queues}}));
    rig.runner.answer(0);
    rig.runner.answer(0);
    rig.runner.answer(0, "Job <7> is submitted to default queue <normal>.");
    // The account is empty, so no -P appears and -J follows the queue directly in the expected
    // text.
    Submission s = launcher->scheduler()->submit_job("ana", "", "2", "inference", "1", c.requested);
    EXPECT_NE(rig.inner(2).find(c.in_command), std::string::npos) << rig.inner(2);
    EXPECT_EQ(s.record["queue"], c.recorded);
  }

  SchedulerRig rig;
  auto launcher = rig.launcher(lsf_record());
  Scheduler& s = *launcher->scheduler();
  // These requests fail while the command is still being built: an unknown node type, batch_opts
  // without a CPU count per node, and a node count that is no whole number.
  EXPECT_EQ(s.submit_job("ana", "", "1", "gpu", "1").error, "Failed to retrieve batch_opts!");
  EXPECT_EQ(s.submit_job("ana", "", "1", "flat", "1").error,
            "Could not match number of cpus from batch_opts string. Unable to determine bsub's -n value!");
  EXPECT_EQ(s.submit_job("ana", "", "1", "inference", "1.5").error, "Could not calculate bsub's -n value!");
  EXPECT_EQ(rig.count(), 0u);
  // Half hours are refused here, although the PBS adapter accepts "0.5".
  Submission half = s.submit_job("ana", "", "0.5", "inference", "1");
  EXPECT_EQ(half.job_id, "");
  EXPECT_EQ(half.error, "hours must be a whole number, not '0.5'");
  EXPECT_EQ(rig.count(), 0u);

  rig.runner.answer(0);
  rig.runner.answer(0);
  // bsub exits with 0 but names no job. The exit code alone does not make a submission succeed;
  // without an ID the answer becomes the error, is logged, and nothing reaches the job cache.
  rig.runner.answer(0, "Request aborted by esub.");
  Submission none = s.submit_job("ana", "", "1", "inference", "1", "standard");
  EXPECT_EQ(none.job_id, "");
  EXPECT_EQ(none.error, "bsub answered without a job ID: 'Request aborted by esub.'");
  EXPECT_TRUE(rig.logged(none.error));
  EXPECT_TRUE(rig.cached("Plover").empty());
}

TEST(LsfListing, EveryJobOfTheUserAndNoPurgeOnOddOutput) {
  SchedulerRig rig;
  auto launcher = rig.launcher(lsf_record());
  // Job 500 is cached but missing from the listing that follows, so it shows whether the refresh
  // purges jobs that have gone.
  rig.cache_job("Plover", "500", {{"state", "Running"}});
  rig.runner.answer(0, fixture("bjobs-json-edge.txt"));
  Json jobs = launcher->scheduler()->get_jobs("ana");
  EXPECT_EQ(rig.remote(0),
            "/bin/bash -l -c 'bjobs -o \"jobid stat queue job_name time_left run_time\" -u ana -json'");
  EXPECT_EQ(jobs["141123"], (Json{{"state", "Running"}, {"exec_host", Json::array()}, {"exec_vnode", Json::array()},
                                  {"minutes_running", 9}, {"minutes_left", 51}, {"queue", "standard"}}));
  EXPECT_EQ(jobs["141124"]["state"], "Pending");
  EXPECT_EQ(jobs["141125"]["state"], "Unknown State");  // "DONE" is not LSF's spelling
  EXPECT_FALSE(rig.cached("Plover").contains("500"));

  // Neither unreadable output nor a listing without jobs counts as proof that the cached jobs
  // ended, so 500 must survive both. A fresh rig for each output keeps the caches apart.
  for (const char* output : {"bjobs-not-json.txt", "bjobs-json-no-jobs.txt"}) {
    SchedulerRig odd;
    auto l = odd.launcher(lsf_record());
    odd.cache_job("Plover", "500", {{"state", "Running"}});
    odd.runner.answer(0, fixture(output));
    EXPECT_TRUE(l->scheduler()->get_jobs("ana").empty()) << output;
    EXPECT_TRUE(odd.cached("Plover").contains("500")) << output;
  }
}

// bjobs is asked for exec_host alone, and the adapter returns the same list as exec_vnode, so
// callers can use either field.
TEST(LsfNodes, HostsAreAlsoTheVnodes) {
  SchedulerRig rig;
  auto launcher = rig.launcher(lsf_record());
  rig.runner.answer(0, fixture("bjobs-exec-host-json.txt"));
  ExecNodes nodes = launcher->scheduler()->get_exec_host_and_exec_vnode("ana", "99");
  EXPECT_EQ(rig.inner(0), "bjobs -o exec_host 99 -json");
  EXPECT_EQ(nodes.exec_host, (Strings{"lnode01", "lnode02"}));
  EXPECT_EQ(nodes.exec_vnode, nodes.exec_host);

  // One rig serves all three outputs, so its log gathers their messages and is checked once after
  // the loop. Each odd answer must give empty lists.
  for (const char* output : {"bjobs-exec-host-unknown-json.txt", "bjobs-json-no-jobs.txt", "bjobs-not-json.txt"}) {
    rig.runner.answer(0, fixture(output));
    ExecNodes none = launcher->scheduler()->get_exec_host_and_exec_vnode("ana", "999999");
    EXPECT_TRUE(none.exec_host.empty() && none.exec_vnode.empty()) << output;
  }
  EXPECT_TRUE(rig.logged("No jobs from command: bjobs -o exec_host 999999 -json!"));
  EXPECT_TRUE(rig.logged("Failed to decode bjobs output: "));
}

TEST(LsfNodes, JobsThatTurnedRunningTogetherAreAskedInOneQuestion) {
  SchedulerRig rig;
  auto launcher = rig.launcher(lsf_record());
  rig.runner.answer(0, R"({"COMMAND":"bjobs","JOBS":2,"RECORDS":[{"JOBID":"7","EXEC_HOST":"40*inf010:40*inf019"},
                          {"JOBID":"8","EXEC_HOST":"40*inf011"}]})");
  // Three jobs are asked about and the answer covers two. One command carries all the IDs, and the
  // jobid column lets the records be matched to their jobs.
  auto nodes = launcher->scheduler()->exec_nodes_of("ana", {"7", "8", "9"}, JobListing{});
  ASSERT_EQ(rig.count(), 1u);
  EXPECT_EQ(rig.inner(0), "bjobs -o \"jobid exec_host\" 7 8 9 -json");
  EXPECT_EQ(nodes["7"].exec_vnode, (Strings{"inf010", "inf019"}));
  EXPECT_EQ(nodes["8"].exec_host, (Strings{"inf011"}));
  EXPECT_TRUE(nodes["9"].exec_host.empty());  // not in the answer: no hosts yet
}

}  // namespace
}  // namespace vantrel::schedulers
