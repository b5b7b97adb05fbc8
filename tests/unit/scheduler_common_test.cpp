// What the three adapters share: the helpers, the quoting of outside values
// through three shells, the purge after a listing and the deletion rules.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "schedulers/lsf.h"
#include "schedulers/lsf_parse.h"
#include "schedulers/pbs.h"
#include "schedulers/pbs_parse.h"
#include "schedulers/scheduler_helpers.h"
#include "schedulers/slurm.h"
#include "schedulers/slurm_parse.h"
#include "scheduler_rig.h"

namespace vantrel::schedulers {
namespace {

using testing::SchedulerRig;

// Builds a complete system record that a test then bends through extra. Each key in extra replaces
// the whole value of that name or adds it; nested objects are not merged.
Json system_record(const std::string& name, const std::string& scheduler, Json extra = Json::object()) {
  Json record = {{"name", name},
                 {"auth_type", "KAVROKerberos"},
                 {"dns", {"login1.example"}},
                 {"scheduler", scheduler},
                 {"scheduler_path", ""},
                 {"queues", Json::array({{{"name", "standard"}}})},
                 {"nodes", Json::array({{{"name", "cpu"}, {"batch_opts", "-N ${num_nodes} -p ${partition}"}}})},
                 {"bashrc_path", "/etc/site/bashrc"},
                 {"projects_home", "/app/projects"},
                 {"subproject", {{"required", true}}},
                 {"cray", 0}};
  for (auto& [key, value] : extra.items()) record[key] = value;
  return record;
}

TEST(SchedulerHelpers, BatchOptionsAndCommandPaths) {
  Json record = system_record("Osprey", "Slurm");
  record["nodes"].push_back({{"name", "bare"}});
  EXPECT_EQ(get_batch_opts("cpu", record), "-N ${num_nodes} -p ${partition}");
  // A node without batch options and a node that isn't defined look the same to the caller. Only
  // the log message, written when a log is passed, names the undefined one.
  EXPECT_EQ(get_batch_opts("bare", record), std::nullopt);
  EXPECT_EQ(get_batch_opts("gpu", record), std::nullopt);

  SchedulerRig rig;
  auto launcher = rig.launcher(record);
  EXPECT_EQ(get_batch_opts("gpu", record, &launcher->log()), std::nullopt);
  EXPECT_TRUE(rig.logged("Node definition not found for 'gpu'. Please update systems.json file!"));

  // A missing scheduler_path is treated like an empty one: the bare name is used and no slash is
  // put in front, which would otherwise turn "qstat" into "/qstat".
  EXPECT_EQ(command_path(Json{{"scheduler_path", "/opt/pbs/bin"}}, "qstat"), "/opt/pbs/bin/qstat");
  EXPECT_EQ(command_path(Json{{"scheduler_path", ""}}, "qstat"), "qstat");
  EXPECT_EQ(command_path(Json::object(), "qstat"), "qstat");
}

// An outside value passes the workstation's word splitter, the remote
// login shell and the inner bash -c; it must reach the program as one
// unchanged word at the end of that chain.
TEST(SchedulerHelpers, OutsideValuesSurviveThreeShellsAsOneWord) {
  // The empty text belongs here too: unquoted it would vanish, and the command would have one word
  // fewer.
  const std::string hostile[] = {"$(touch /tmp/x)", "a;b", "`id`", "it's", "two  blanks", "line\nbreak",
                                 "\"dq\"", "", "plain-ABC_123"};
  for (const std::string& value : hostile) {
    std::string args = login_shell_command("qdel " + quote_word(value) + " $HOME");
    // Each split stands for one shell and removes one layer of quoting. The workstation must see a
    // single word, the login shell four with the command line as the last, and the inner bash
    // three: qdel, the value and $HOME.
    auto local = platform::split_shell_words(args);
    ASSERT_TRUE(local && local->size() == 1) << value;
    auto login = platform::split_shell_words(local->front());
    ASSERT_TRUE(login && login->size() == 4) << value;
    EXPECT_EQ((*login)[2], "-c");
    auto inner = platform::split_shell_words((*login)[3]);
    ASSERT_TRUE(inner && inner->size() == 3) << value;
    EXPECT_EQ((*inner)[1], value);
    EXPECT_EQ((*inner)[2], "$HOME");  // left for the inner bash to expand
  }
  // Quotes are added only where they are needed, so plain IDs stay readable in commands and logs.
  EXPECT_EQ(quote_word("ABC123"), "ABC123");
  EXPECT_EQ(quote_word("a b"), "'a b'");
}

// LSF runs a job script by its path when the job starts, and each script
// deletes itself: two quick submissions must not share one.
TEST(SchedulerHelpers, EverySubmissionHasItsOwnJobScript) {
  SchedulerRig rig;
  Json record = system_record("Plover", "LSF");
  record["nodes"] = Json::array({{{"name", "cpu"}, {"batch_opts", "-n ${num_nodes}*2"}}});
  auto launcher = rig.launcher(record);
  // Each submission runs three commands, and the third answer carries the job ID. Requests 0 to 2
  // therefore belong to the first submission and 3 to 5 to the second.
  for (const char* id : {"1", "2"}) {
    rig.runner.answer(0);
    rig.runner.answer(0);
    rig.runner.answer(0, std::string("Job <") + id + "> is submitted to queue <standard>.");
    launcher->scheduler()->submit_job("ana", "", "1", "cpu", "1", "standard");
  }
  ASSERT_EQ(rig.count(), 6u);
  // The last argument of the first command in each submission is the script's place on the login
  // host, written as user@host:path.
  const std::string first = rig.runner.requests[0].argv.back(), second = rig.runner.requests[3].argv.back();
  EXPECT_NE(first, second);
  EXPECT_TRUE(RE2::FullMatch(first, R"(ana@login1\.example:~/\.Vantrel/launch/launch-\d{10}\.sh)")) << first;
  // Cuts off the part up to the colon and compares the path with the end of the last command, so
  // the script submitted is the very one that was put there.
  EXPECT_TRUE(rig.inner(5).ends_with(second.substr(second.find(':') + 1)));
}

TEST(SchedulerHelpers, TheRecordNamesTheAdapter) {
  SchedulerRig rig;
  EXPECT_NE(dynamic_cast<Pbs*>(rig.launcher(system_record("P", "PBS"))->scheduler()), nullptr);
  EXPECT_NE(dynamic_cast<Slurm*>(rig.launcher(system_record("P", "Slurm"))->scheduler()), nullptr);
  EXPECT_NE(dynamic_cast<LSF*>(rig.launcher(system_record("P", "LSF"))->scheduler()), nullptr);
  // An unknown scheduler still gives a launcher, but one whose scheduler() is null. Code that uses
  // it has to allow for that.
  EXPECT_EQ(rig.launcher(system_record("P", "SGE"))->scheduler(), nullptr);
  EXPECT_TRUE(rig.logged("No scheduler defined in systems.json file!"));
}

// One listing per scheduler that shows job 2 only, and how each
// scheduler's cancel command reads.
struct AdapterCase {
  const char* scheduler;
  // Written in the form that adapter reads: a PBS line, a Slurm table with its header, or LSF's
  // JSON.
  const char* listing;
  // The name expected in the purge's log line. The PBS and the Slurm row both have qstat here.
  const char* tool;
  // Compared for equality with the command that was run, so the blank at the end matters.
  const char* cancel;
};
const AdapterCase kAdapters[] = {
    {"PBS", "2.server ana standard Vantrel -- 1 1 -- 01:00 Q --", "qstat", "qdel 1 "},
    {"Slurm", "JOBID PARTITION NAME USER ST TIME NODES NODELIST\n2 standard Vantrel ana PD 0:00 1 (None)", "qstat",
     "scancel 1 "},
    {"LSF", R"({"COMMAND":"bjobs","JOBS":1,"RECORDS":[{"JOBID":"2","STAT":"PEND","QUEUE":"standard"}]})", "bjobs",
     "bkill 1 "},
};

TEST(SchedulerPurge, ASuccessfulListingPurgesWhatTheSchedulerNoLongerShows) {
  for (const auto& k : kAdapters) {
    SchedulerRig rig;
    auto launcher = rig.launcher(system_record("Osprey", k.scheduler));
    // Job 1 is missing from the listing and must go. HN123456 is missing as well but must stay:
    // such an ID belongs to a login-node job, which the scheduler can't list.
    for (const char* id : {"1", "2", "HN123456"}) rig.cache_job("Osprey", id, {{"parent", "Osprey"}});
    rig.runner.answer(0, k.listing);
    Json jobs = launcher->scheduler()->get_jobs("ana");
    EXPECT_TRUE(jobs.contains("2")) << k.scheduler << jobs.dump();
    Json cached = rig.cached("Osprey");
    EXPECT_FALSE(cached.contains("1")) << k.scheduler;
    EXPECT_TRUE(cached.contains("2") && cached.contains("HN123456")) << k.scheduler;
    // The purged ID is also marked as ignored, besides leaving the cache.
    EXPECT_TRUE(launcher->job_status().is_ignored("1")) << k.scheduler;
    EXPECT_TRUE(rig.logged(std::string("Purging '1' from 'Osprey' since it no longer shows in ") + k.tool + "."))
        << k.scheduler;
    EXPECT_TRUE(rig.logged("Calling delete_job just to make sure nothing is orphaned -- should be a noop"));
    // The follow-up delete finds the job gone: no cancel command runs.
    EXPECT_EQ(rig.count(), 1u) << k.scheduler;
  }
}

TEST(SchedulerPurge, AFailedListingKeepsEveryJob) {
  for (const auto& k : kAdapters) {
    SchedulerRig rig;
    auto launcher = rig.launcher(system_record("Osprey", k.scheduler));
    for (const char* id : {"1", "2"}) rig.cache_job("Osprey", id, {{"parent", "Osprey"}});
    rig.runner.answer(255, "", "ssh: connect to host login1.example port 22: Connection refused");
    JobListing listing = launcher->scheduler()->list_jobs("ana", kJobName);
    // listed tells a failed listing from one that succeeded and shows no jobs. Without that
    // difference, a lost connection would look as if each cached job had ended, and the purge
    // would empty the cache.
    EXPECT_FALSE(listing.listed) << k.scheduler;
    EXPECT_EQ(rig.cached("Osprey").size(), 2u) << k.scheduler;
    EXPECT_FALSE(launcher->job_status().is_ignored("1"));
  }
}

// The cached IDs are read before the scheduler is asked: a job whose
// submission lands while the listing runs is not mistaken for a gone one.
TEST(SchedulerPurge, AJobSubmittedWhileTheListingRunsIsKept) {
  SchedulerRig rig;
  auto launcher = rig.launcher(system_record("Osprey", "Slurm"));
  // The callback runs while the listing command is under way and puts job 77 in the cache, as a
  // submission at that moment would.
  rig.runner.during = [&](const platform::CommandRequest&) {
    Json record = comms::RemoteCommunicator::job_cache_structure();
    record["state"] = "Queued";
    launcher->update_jobs_cache_file("77", record);
  };
  // The answer holds the header and no jobs. If the cached IDs were read after it, 77 would be
  // among them but not in the listing, and would be purged.
  rig.runner.answer(0, "JOBID PARTITION NAME USER ST TIME NODES NODELIST");
  launcher->scheduler()->get_jobs("ana");
  EXPECT_TRUE(rig.cached("Osprey").contains("77"));
}

// Whatever a scheduler prints, its listing and node query end with what
// they could read and a log line, never a crash.
TEST(SchedulerOddOutput, NothingCrashes) {
  // The second entry gives its length because it begins with a zero byte, at which a plain literal
  // would end. The 12 bytes are three unprintable ones, a blank, the six letters of "binary", a
  // blank and a last one. The others cover half-open brackets, reversed or empty ranges, numbers
  // too large to hold, JSON of the wrong shape and a very long line.
  const std::string odd[] = {
      "",
      std::string("\0\xff\xfe binary \x01", 12),
      "exec_host\nexec_vnode\nexec_vnode = \n    exec_host = +//+",
      "NodeList=[\nBatchHost=\nNodeList=node[\nNodeList=a[1-]",
      "JOBID NODELIST\n1\n2 p n u R 1-:: 1 x\n3 p n u R :: 1 x",
      "1.x u q n s 1 1 m :: R ::\n2.x u q n s 1 1 m 99999999999999999999:00 Q --",
      R"({"RECORDS": [1, null, {"JOBID": 5, "STAT": [], "TIME_LEFT": ":", "RUN_TIME": "-1e9"}, {"EXEC_HOST": 7}]})",
      R"({"RECORDS": {"JOBID": "1"}})",
      "[1, 2]",
      std::string(200000, 'x'),
  };
  for (const auto& k : kAdapters) {
    SchedulerRig rig;
    // The cray flag is switched on here, unlike in the default record.
    auto launcher = rig.launcher(system_record("Osprey", k.scheduler, {{"cray", 1}}));
    rig.cache_job("Osprey", "77", {{"parent", "Osprey"}, {"walltime", "1:00:00"}});
    for (const auto& output : odd) {
      rig.runner.answer(0, output);
      EXPECT_NO_THROW(launcher->scheduler()->get_jobs("ana", "ana")) << k.scheduler;
      // The same text is queued twice, enough for a node query that runs two commands.
      rig.runner.answer(0, output);
      rig.runner.answer(0, output);
      EXPECT_NO_THROW(launcher->scheduler()->get_exec_host_and_exec_vnode("ana", "77")) << k.scheduler;
    }
  }
}

TEST(SchedulerDelete, TheCommonRules) {
  for (const auto& k : kAdapters) {
    SchedulerRig rig;
    auto launcher = rig.launcher(system_record("Osprey", k.scheduler));
    Scheduler& s = *launcher->scheduler();
    rig.cache_job("Osprey", "1", {{"state", "Queued"}});
    rig.cache_job("Osprey", "HN123456",
                  {{"apps", Json::array({{{"name", "jupyter"}, {"login_node", "login1.example"}, {"stop", "stop.sh"}}})}});

    // Without a user name nothing is decided: the result is empty, no command runs and the job
    // stays cached.
    EXPECT_EQ(s.delete_job("", "1"), std::nullopt) << k.scheduler;
    EXPECT_EQ(rig.count(), 0u);
    EXPECT_TRUE(rig.cached("Osprey").contains("1"));

    // Not cached: nothing runs, the ID is ignored from now on.
    EXPECT_EQ(s.delete_job("ana", "999"), true);
    EXPECT_EQ(rig.count(), 0u) << k.scheduler;
    EXPECT_TRUE(launcher->job_status().is_ignored("999"));

    // A login-node job: its applications are stopped, no scheduler command.
    launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
    EXPECT_EQ(s.delete_job("ana", "HN123456"), true);
    ASSERT_EQ(rig.count(), 1u) << k.scheduler;
    // The ID is quoted for the inner shell and the whole command once more for the outer one.
    // Inside single quotes, each inner quote has to be written as '\''.
    EXPECT_EQ(rig.remote(0), "bash -c -l 'stop.sh '\\''HN123456'\\'''");
    EXPECT_FALSE(rig.cached("Osprey").contains("HN123456"));

    // A failed cancel keeps the job; a successful one removes it.
    rig.runner.answer(1, "", "permission denied");
    // true does not mean that the job was cancelled: the same value comes back after a failed
    // cancel. Whether the job is gone shows in the cache.
    EXPECT_EQ(s.delete_job("ana", "1"), true);
    EXPECT_EQ(rig.inner(1), k.cancel) << k.scheduler;
    EXPECT_TRUE(rig.cached("Osprey").contains("1")) << k.scheduler;
    rig.runner.answer(0);
    // The ID comes with a server suffix but the job is cached as "1". Only the part before the dot
    // is used to find it.
    EXPECT_EQ(s.delete_job("ana", "1.server"), true);
    EXPECT_FALSE(rig.cached("Osprey").contains("1")) << k.scheduler;
    EXPECT_TRUE(launcher->job_status().is_ignored("1"));
  }
}

TEST(SchedulerDelete, SchedulerSpecificEndings) {
  SchedulerRig rig;
  // PBS: a job already exiting needs no qdel.
  auto pbs = rig.launcher(system_record("P", "PBS", {{"scheduler_path", "/opt/pbs/bin"}}));
  // The cached state decides: "Exiting" returns true with no command run, while job 6, which is
  // "Running", gets its qdel.
  rig.cache_job("P", "5", {{"state", "Exiting"}});
  rig.cache_job("P", "6", {{"state", "Running"}});
  EXPECT_EQ(pbs->scheduler()->delete_job("ana", "5"), true);
  EXPECT_EQ(rig.count(), 0u);
  rig.runner.answer(0);
  pbs->scheduler()->delete_job("ana", "6");
  // scheduler_path from the record is put in front of the command here.
  EXPECT_EQ(rig.inner(0), "/opt/pbs/bin/qdel 6 ");

  // LSF: a job bkill finds finished or unknown leaves the cache too.
  SchedulerRig lsf_rig;
  auto lsf = lsf_rig.launcher(system_record("L", "LSF"));
  for (const char* id : {"7", "8", "9"}) lsf_rig.cache_job("L", id, {{"state", "Running"}});
  // All three answers have exit status 255, so the status can't tell them apart and the text has
  // to. The answers are used in the order 7, 8, 9; the refused permission for 9 means that the job
  // may still be running, so it stays cached.
  lsf_rig.runner.answer(255, "", testing::read_text(VANTREL_TEST_FIXTURES "/lsf/bkill-finished.txt"));
  lsf_rig.runner.answer(255, "", testing::read_text(VANTREL_TEST_FIXTURES "/lsf/bkill-unknown.txt"));
  lsf_rig.runner.answer(255, "", "Job <9>: User permission denied");
  for (const char* id : {"7", "8", "9"}) EXPECT_EQ(lsf->scheduler()->delete_job("ana", id), true);
  Json cached = lsf_rig.cached("L");
  EXPECT_FALSE(cached.contains("7"));
  EXPECT_FALSE(cached.contains("8"));
  EXPECT_TRUE(cached.contains("9"));
}

// Whatever a login host answers a submission with, only a job ID is taken
// from it: the ID later reaches qdel, file names and the page.
TEST(SchedulerJobIds, OnlyAJobIdIsTakenFromASubmissionAnswer) {
  using Id = std::optional<std::string>;
  // The longest ID accepted. The table also has it with one more digit, 65 characters, which is
  // refused rather than cut short.
  const std::string longest(64, '7');
  struct Case {
    std::string output;
    Id qsub, sbatch, bsub;
  };
  // Each output goes through all three readers, since each accepts only its own scheduler's form.
  // sbatch's reader takes a bare ID as well as the sentence, and drops the cluster from
  // "864;cluster2". With several lines the last one that isn't empty counts, so "97.pbs01" is
  // found after a note, but "96.pbs01" followed by "$(reboot)" gives nothing: there is no falling
  // back to an earlier line.
  const Case cases[] = {
      {"96.pbs01\n", "96.pbs01", "96.pbs01", std::nullopt},
      {"123[].pbs01", "123[].pbs01", "123[].pbs01", std::nullopt},
      {"Submitted batch job 864\n", std::nullopt, "864", std::nullopt},
      {"864;cluster2", std::nullopt, "864", std::nullopt},
      {"Job <99> is submitted to queue <HIE>.", std::nullopt, std::nullopt, "99"},
      {"qsub: note\n97.pbs01\n\n", "97.pbs01", "97.pbs01", std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"96.pbs01; touch /tmp/x", std::nullopt, std::nullopt, std::nullopt},
      {"$(touch /tmp/x)", std::nullopt, std::nullopt, std::nullopt},
      {"`id`", std::nullopt, std::nullopt, std::nullopt},
      {"96.pbs01\n$(reboot)", std::nullopt, std::nullopt, std::nullopt},
      {"Submitted batch job 864; rm -rf ~", std::nullopt, std::nullopt, std::nullopt},
      {"Submitted batch job 864 x", std::nullopt, std::nullopt, std::nullopt},
      {"96 pbs01", std::nullopt, std::nullopt, std::nullopt},
      {"96.pbs01\x1b]0;owned\x07", std::nullopt, std::nullopt, std::nullopt},
      {"../../etc/passwd", std::nullopt, std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt, std::nullopt},
      {"-rf", std::nullopt, std::nullopt, std::nullopt},
      {"96.pbs01'", std::nullopt, std::nullopt, std::nullopt},
      {"caf\xc3\xa9", std::nullopt, std::nullopt, std::nullopt},
      {longest, longest, longest, std::nullopt},
      {longest + "7", std::nullopt, std::nullopt, std::nullopt},
      {"Job <" + longest + "> is submitted", std::nullopt, std::nullopt, longest},
      {"Job <" + longest + "7> is submitted", std::nullopt, std::nullopt, std::nullopt},
      {"Job <99`id`> is submitted", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pbs::qsub_job_id(c.output), c.qsub) << c.output;
    EXPECT_EQ(slurm::sbatch_job_id(c.output), c.sbatch) << c.output;
    EXPECT_EQ(lsf::bsub_job_id(c.output), c.bsub) << c.output;
  }
}

// A submission that exits 0 but names no job is a failure that shows what
// the host said, made safe, and leaves nothing behind to be cached.
TEST(SchedulerJobIds, AnAnswerWithoutAJobIdIsAFailedSubmission) {
  const std::pair<const char*, const char*> schedulers[] = {{"PBS", "qsub"}, {"Slurm", "sbatch"}, {"LSF", "bsub"}};
  for (const auto& [scheduler, tool] : schedulers) {
    SchedulerRig rig;
    Json record = system_record("Osprey", scheduler);
    // The LSF case swaps in node options of its own, as the test of the job scripts does.
    if (std::string(scheduler) == "LSF")
      record["nodes"] = Json::array({{{"name", "cpu"}, {"batch_opts", "-n ${num_nodes}*2"}}});
    auto launcher = rig.launcher(record);
    rig.runner.answer(0);
    rig.runner.answer(0);
    // The third command exits with 0, so only the text shows that something is wrong. It holds a
    // number, a line break and an escape code.
    rig.runner.answer(0, "Job 5; $(touch /tmp/x)\n\x1b[2J");
    Submission s = launcher->scheduler()->submit_job("ana", "", "1", "cpu", "1", "standard");
    // The line break and the escape byte are shown as the visible texts \n and \x1b, so the
    // message stays on one line and can't steer a terminal.
    const std::string said = std::string(tool) + " answered without a job ID: 'Job 5; $(touch /tmp/x)\\n\\x1b[2J'";
    EXPECT_EQ(s.job_id, "") << scheduler;
    EXPECT_EQ(s.error, said) << scheduler;
    // A null record leaves the caller nothing to write to the job cache.
    EXPECT_TRUE(s.record.is_null()) << scheduler;
    // dump escapes the message once more, so each backslash is doubled as it is in the log. substr
    // then removes the quotes around it, because in the log the message may stand inside a longer
    // string.
    const std::string logged_as = Json(said).dump();  // the log is JSON lines
    EXPECT_TRUE(rig.logged(logged_as.substr(1, logged_as.size() - 2))) << scheduler << rig.logged();

    const std::string very_long(5000, 'x');
    rig.runner.answer(0);
    rig.runner.answer(0);
    // Far beyond the 64 characters of an ID, and with a blank in it. The error must quote only the
    // beginning and mark the cut with dots before the closing quote.
    rig.runner.answer(0, very_long + " !");
    Submission wordy = launcher->scheduler()->submit_job("ana", "", "1", "cpu", "1", "standard");
    EXPECT_EQ(wordy.job_id, "");
    EXPECT_LT(wordy.error.size(), 400u) << scheduler;
    EXPECT_TRUE(wordy.error.ends_with("...'")) << wordy.error;
  }
}

// A job ID with a character a shell treats specially reaches every
// scheduler command as one quoted word; a listing line with no job ID in
// its place is passed over.
TEST(SchedulerJobIds, JobIdsReachTheCommandsQuotedAndListingsHoldOnlyJobIds) {
  struct Case {
    const char* scheduler;
    const char* cancel;
    const char* nodes;
    // Two entries: one with a hostile text where the job ID belongs, then a normal job 6.
    const char* hostile_listing;
  };
  // Square brackets are a file name pattern to a shell, so an unquoted 5[2] could turn into the
  // name of a matching file, such as "52".
  const Case cases[] = {
      {"PBS", "qdel '5[2]' ", "qstat -f '5[2]' ",
       "$(id).srv ana standard Vantrel -- 1 1 -- 01:00 Q --\n6.srv ana standard Vantrel -- 1 1 -- 01:00 Q --"},
      {"Slurm", "scancel '5[2]' ", "scontrol show job '5[2]'",
       "JOBID PARTITION NAME USER ST TIME NODES NODELIST\n;id standard Vantrel ana PD 0:00 1 (None)\n"
       "6 standard Vantrel ana PD 0:00 1 (None)"},
      {"LSF", "bkill '5[2]' ", "bjobs -o exec_host '5[2]' -json",
       R"({"RECORDS":[{"JOBID":"-rf","STAT":"PEND","QUEUE":"q"},{"JOBID":"6","STAT":"PEND","QUEUE":"q"}]})"},
  };
  for (const auto& c : cases) {
    SchedulerRig rig;
    auto launcher = rig.launcher(system_record("Osprey", c.scheduler));
    Scheduler& s = *launcher->scheduler();
    rig.cache_job("Osprey", "5[2]", {{"state", "Running"}, {"parent", "Osprey"}});
    rig.cache_job("Osprey", "6", {{"state", "Running"}, {"parent", "Osprey"}});
    rig.runner.answer(0);
    s.get_exec_host_and_exec_vnode("ana", "5[2]");
    s.delete_job("ana", "5[2]");
    // One command for the node query and one for the cancel, in that order. The indexes below rely
    // on it.
    ASSERT_EQ(rig.count(), 2u) << c.scheduler;
    EXPECT_EQ(rig.inner(0), c.nodes) << c.scheduler;
    EXPECT_EQ(rig.inner(1), c.cancel) << c.scheduler;

    rig.runner.answer(0, c.hostile_listing);
    const Json jobs = s.get_jobs("ana");
    // The bad entry is passed over without ending the reading, so job 6 behind it is still found.
    EXPECT_EQ(jobs.size(), 1u) << c.scheduler << jobs.dump();
    EXPECT_TRUE(jobs.contains("6")) << c.scheduler << jobs.dump();
  }
}

}  // namespace
}  // namespace vantrel::schedulers
