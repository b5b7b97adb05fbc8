// The PBS adapter: qstat output from the sandbox's PBS personality and the
// odd shapes PBS Pro prints (folded values, Cray vnodes), the qsub command
// and job scripts, and the default queue.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "schedulers/pbs.h"
#include "schedulers/pbs_commands.h"
#include "schedulers/pbs_parse.h"
#include "scheduler_rig.h"

namespace vantrel::schedulers {
namespace {

using testing::SchedulerRig;
using Strings = std::vector<std::string>;

std::string pbs_fixture(const std::string& name) { return testing::read_text(VANTREL_TEST_FIXTURES "/pbs/" + name); }

// The defaults describe an ordinary system: no Cray rules and no account required. The "fixed"
// node type lacks the ${num_nodes} placeholder, so that a submission with it can be refused.
Json pbs_record(Json extra = Json::object()) {
  Json record = {{"name", "Kestrel"},
                 {"auth_type", "PKI"},
                 {"dns", {"klogin1.example"}},
                 {"scheduler", "PBS"},
                 {"nodes", Json::array({{{"name", "cpu"}, {"batch_opts", "-l select=${num_nodes}:ncpus=44"}},
                                        {{"name", "gpu"}, {"batch_opts", "-l select=${num_nodes}:ngpus=1"}},
                                        {{"name", "fixed"}, {"batch_opts", "-l select=1:ncpus=44"}}})},
                 {"bashrc_path", "/site/bashrc"},
                 {"projects_home", "/app/projects"},
                 {"subproject", {{"required", false}}},
                 {"cray", 0}};
  // Top-level values are replaced whole, so a test that overrides "subproject" or "nodes" must
  // pass the complete value.
  for (auto& [key, value] : extra.items()) record[key] = value;
  return record;
}

TEST(PbsParse, QstatListingLines) {
  // Headings and job lines give no notes, while any other line is kept as a warning and does not
  // disturb the rows around it. The two parses below differ by one appended line, so the single
  // note must come from that line.
  pbs::QstatListing real = pbs::parse_qstat_u(pbs_fixture("qstat-u.txt"));
  // The five heading lines (kept in the gateway's listing, which runs no
  // tail) are passed over without a warning: it would repeat every refresh.
  ASSERT_EQ(real.rows.size(), 3u);
  EXPECT_EQ(real.rows[0].job_id, "96");
  EXPECT_EQ(real.rows[2].queue, "HIE");
  EXPECT_EQ(real.rows[2].minutes_allowed, 30);
  EXPECT_TRUE(real.notes.empty());

  // Lines that are neither heading nor job still warn.
  pbs::QstatListing odd = pbs::parse_qstat_u(pbs_fixture("qstat-u.txt") + "qstat: server pbs01 is busy\n");
  EXPECT_EQ(odd.rows.size(), 3u);
  ASSERT_EQ(odd.notes.size(), 1u);
  EXPECT_EQ(odd.notes[0].level, logs::Level::Warning);
  EXPECT_EQ(odd.notes[0].text.rfind("Could not parse line from qstat: ", 0), 0u);

  // A queued job counts as 0 minutes running, not as unknown, so the time left can be worked out
  // by plain subtraction: 180 - 0 = 180 for job 33204.
  pbs::QstatListing edge = pbs::parse_qstat_u(pbs_fixture("qstat-u-edge.txt"));
  ASSERT_EQ(edge.rows.size(), 4u);
  EXPECT_EQ(edge.rows[0].job_id, "33204");
  EXPECT_EQ(edge.rows[0].state_code, "Q");
  EXPECT_EQ(edge.rows[0].minutes_allowed, 180);
  EXPECT_EQ(edge.rows[0].minutes_running, 0);
  // An elapsed time of one hour and a quarter arrives as 75; all times in the rows are whole
  // minutes.
  EXPECT_EQ(edge.rows[1].minutes_running, 75);
  EXPECT_EQ(edge.rows[2].minutes_running, 0);  // running, elapsed "--"
  EXPECT_EQ(edge.rows[3].state_code, "H");
  EXPECT_EQ(edge.notes.size(), 2u);  // "03" is no time; a running job without its elapsed field
  EXPECT_TRUE(pbs::parse_qstat_u("").rows.empty());
}

TEST(PbsParse, FullStatusOfARealJob) {
  // exec_vnode_types runs parallel to exec_vnode: the type at an index belongs to the vnode at the
  // same index, here "cpu" for pnode01 and "gpu" for pnode02.
  pbs::FullStatus s = pbs::parse_qstat_f(pbs_fixture("qstat-f-running-2-nodes.txt"));
  EXPECT_EQ(s.exec_host, (Strings{"pnode01", "pnode02"}));
  EXPECT_EQ(s.exec_vnode, (Strings{"pnode01", "pnode02"}));
  // "ngp" + "us=1" joined across the fold.
  EXPECT_EQ(s.exec_vnode_types, (Strings{"cpu", "gpu"}));
  // A queued job has no nodes yet, which shows as an empty list and not as a failure.
  EXPECT_TRUE(pbs::parse_qstat_f(pbs_fixture("qstat-f-queued.txt")).exec_vnode.empty());
}

// `qstat -f` of several jobs, as the sandbox's PBS prints it: one record
// per job, each with its own folded values.
TEST(PbsParse, FullStatusOfSeveralJobs) {
  // The records are keyed by job ID without the server part, so "Job Id: 7.sdb" further down is
  // found under "7". A caller holding a full ID must shorten it before looking it up.
  auto records = pbs::parse_qstat_f_records(pbs_fixture("qstat-f-two-running.txt"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records["6205"].exec_host, (Strings{"pnode01", "pnode02"}));
  EXPECT_EQ(records["6205"].exec_vnode_types, (Strings{"cpu", "gpu"}));
  EXPECT_EQ(records["6206"].exec_vnode, (Strings{"pnode02"}));
  EXPECT_EQ(records["6206"].exec_vnode_types, (Strings{"gpu"}));

  // A record needs its heading; the first record of a job counts.
  auto odd = pbs::parse_qstat_f_records("    exec_host = stray/0\nJob Id: 7.sdb\n    exec_host = a/0\n\n"
                                        "Job Id: 7.sdb\n    exec_host = b/0\nJob Id: 8\n");
  // The stray exec_host comes before any heading and belongs to no job, so it is dropped. The
  // second record of job 7 does not overwrite the host "a" with "b", and job 8 gets an entry
  // although it has no attributes.
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd["7"].exec_host, (Strings{"a"}));
  EXPECT_TRUE(odd["8"].exec_host.empty());
  EXPECT_TRUE(pbs::parse_qstat_f_records("").empty());
}

// A folded exec_vnode followed by Resource_List lines: the dotted
// attribute names end the value, so the job's own select does not leak in.
TEST(PbsParse, FoldedValuesEndAtTheNextAttribute) {
  // If the fold were joined without looking for the next attribute, the resource request's own
  // chunks would be read as further vnodes and the lists would no longer line up.
  pbs::FullStatus s = pbs::parse_qstat_f(pbs_fixture("qstat-f-folded.txt"));
  EXPECT_EQ(s.exec_host, (Strings{"nodeA", "nodeB"}));
  EXPECT_EQ(s.exec_vnode, (Strings{"nodeA", "nodeB"}));
  EXPECT_EQ(s.exec_vnode_types, (Strings{"cpu", "gpu-2"}));

  struct Case {
    const char* part;
    const char* type;
  };
  // The order of the checks decides these. A compute=1 mark beats ngpus=2 and gives "cpu". One GPU
  // is plain "gpu", larger counts are added as a suffix, and ngpus=0 falls back to "cpu". With
  // ngpus=1 and ngpus=8 in one part the result is "gpu-8", neither the first count nor the sum.
  for (const auto& c : {Case{"n:ncpus=44:compute=1:ngpus=2", "cpu"}, Case{"n:bigmem=1", "bigmem"},
                        Case{"n:ngpus=1", "gpu"}, Case{"n:ngpus=1:x:ngpus=8", "gpu-8"}, Case{"n:ngpus=0", "cpu"},
                        Case{"n:ncpus=2", "cpu"}})
    EXPECT_EQ(pbs::vnode_type(c.part), c.type) << c.part;
}

// The number after the underscore becomes a "nid" name of five digits: 7 is padded to 00007, and
// 123456 keeps its last five, 23456. Two vnodes of the same node collapse into one name, and a
// name without an underscore passes through unchanged.
TEST(PbsParse, CrayVnodesAndAddresses) {
  EXPECT_EQ(pbs::cray_vnode_names({"x1000c0s0b0n0_7", "x1000c0s0b0n1_7", "plain", "y_123456"}),
            (Strings{"nid00007", "plain", "nid23456"}));
  // A name missing from the hosts table is returned as it is, so the result keeps the length and
  // order of the input.
  EXPECT_EQ(pbs::addresses_of({"nid00007", "nid00099"}, pbs_fixture("etc-hosts-cray.txt")),
            (Strings{"10.128.0.7", "nid00099"}));
  EXPECT_EQ(pbs::queued_in_hie(testing::read_text(VANTREL_TEST_FIXTURES "/pbs/qstat.txt")), 1);
}

TEST(PbsJobScript, OrdinaryAndCrayScripts) {
  // The script's input is filled by position: launch file, bashrc, seconds to sleep, Cray flag,
  // node count. The environment file is named after the job number without the server part, and it
  // is removed once the sleep ends.
  EXPECT_EQ(pbs::job_script({"~/.Vantrel/launch/launch-9.sh", "/site/bashrc", 14395, false, 1}),
            (Strings{"#!/bin/bash -l", "export SHELL=bash", ". /site/bashrc", "rm -f ~/.Vantrel/launch/launch-9.sh",
                     "env | grep PBS > $HOME/.Vantrel/env/$(echo $PBS_JOBID | cut -d'.' -f1).txt; sleep 14395; rm -f "
                     "$HOME/.Vantrel/env/$(echo $PBS_JOBID | cut -d'.' -f1).txt"}));
  const std::string env = "$HOME/.Vantrel/env/$(echo $PBS_JOBID | cut -d'.' -f1).txt";
  // Three nodes give three ccmrun sleepers. The first two run in the background and the last in
  // the foreground; with all of them in the background the script would reach its end at once and
  // the job with it. The node names are also joined with colons into PBS_NODES, so a reader of the
  // environment file finds them on one line.
  EXPECT_EQ(pbs::job_script({"L", "B", 1795, true, 3}),
            (Strings{"#!/bin/bash -l", "export SHELL=bash", ". B", "rm -f L",
                     "$PROJECTS_HOME/datools/utils/start-vantrel-connect.sh &", "module load ccm",
                     "env | grep 'PBS\\|BC_\\|WORKDIR\\|PROJECTS_' | grep -v PATH >  " + env,
                     "echo SLURM_JOB_ID=$(env |grep PBS_JOBID | cut -d'=' -f2) >> " + env,
                     "if [ \"$(grep batch $PBS_NODEFILE | wc -l )\" != \"0\" ]; then", "  ccmrun  sleep 0", "fi",
                     "PBS_NODES=$(echo $(echo $(cat $PBS_NODEFILE | uniq ))| tr ' ' ':' )",
                     "echo PBS_NODES=$PBS_NODES >> " + env, "", "ccmrun  sleep 1795 &", "ccmrun  sleep 1795 &",
                     "ccmrun  sleep 1795"}));
}

TEST(PbsSubmit, TheQsubCommandScriptAndRecord) {
  SchedulerRig rig;
  // Both overrides show up in the command: a required subproject brings in "-A ABC123", and
  // X_enabled adds "-l srd=vnc".
  auto launcher = rig.launcher(pbs_record({{"subproject", {{"required", true}}}, {"X_enabled", true}}));
  rig.runner.answer(0);
  rig.runner.answer(0);
  rig.runner.answer(0, pbs_fixture("qsub.txt"));
  Submission s = launcher->scheduler()->submit_job("ana", "ABC123", "0.5", "gpu", "2", "debug");
  // The ID is kept with its server part, as qsub printed it, unlike the short IDs of the listing.
  EXPECT_EQ(s.job_id, "96.pbs01");
  ASSERT_EQ(rig.count(), 3u);
  // The name of the launch file is read back from the copy's destination, because the qsub command
  // and the script must both refer to that same file.
  const std::string launch_file = rig.runner.requests[0].argv.back().substr(std::string("ana@klogin1.example:").size());
  // "0.5" hours become 00:30:00, and the 2 replaces ${num_nodes} in the node type's batch_opts.
  EXPECT_EQ(rig.inner(2), "qsub -v Vantrel=TRUE -o $HOME/.Vantrel/logs -e $HOME/.Vantrel/logs -A ABC123 -N Vantrel "
                          "-q debug -l srd=vnc -l select=2:ngpus=1 -l walltime=00:30:00 " + launch_file);
  ASSERT_EQ(rig.runner.scripts.size(), 1u);
  // Half an hour is 1800 seconds and the script sleeps 1795. The five seconds to spare let its
  // closing rm delete the environment file before the walltime runs out.
  EXPECT_EQ(rig.runner.scripts[0], script_text(pbs::job_script({launch_file, "/site/bashrc", 1795, false, 1})));
  Json record = s.record;  // the adapter returns the record; the launcher stores it
  EXPECT_EQ(record["state"], "Queued");
  EXPECT_EQ(record["queue"], "debug");
  EXPECT_EQ(record["node_count"], "2");
  EXPECT_EQ(record["walltime"], "00:30:00");
  // The parent is the system's name; the listing compares it later to tell this system's jobs from
  // those of another.
  EXPECT_EQ(record["parent"], "Kestrel");

  // Whole hours; a Cray system puts ccm in the command and the script.
  SchedulerRig cray_rig;
  // scheduler_path is put in front of the command name, so qsub is called by its full path.
  auto cray = cray_rig.launcher(pbs_record({{"cray", 1}, {"scheduler_path", "/opt/pbs/bin"}}));
  cray_rig.runner.answer(0);
  cray_rig.runner.answer(0);
  cray_rig.runner.answer(0, "97.sdb");
  cray->scheduler()->submit_job("ana", "ABC123", "4", "cpu", "3", "standard");
  // No "-A": this system requires no account.
  EXPECT_TRUE(cray_rig.inner(2).starts_with(
      "/opt/pbs/bin/qsub -v Vantrel=TRUE -o $HOME/.Vantrel/logs -e $HOME/.Vantrel/logs -N Vantrel -q standard -l "
      "ccm=1 -l select=3:ncpus=44 -l walltime=4:00:00 ~/.Vantrel/launch/launch-"))
      << cray_rig.inner(2);
  // Three nodes ask for three sleepers of 4 * 3600 - 5 = 14395 seconds, with the last one in the
  // foreground.
  EXPECT_TRUE(cray_rig.runner.scripts.at(0).ends_with("ccmrun  sleep 14395 &\nccmrun  sleep 14395 &\nccmrun  sleep 14395\n"));
  // A Cray script runs one sleeper per node: no count, no script, no job.
  const size_t commands = cray_rig.count();
  EXPECT_EQ(cray->scheduler()->submit_job("ana", "ABC123", "4", "cpu", "0", "standard").error,
            "a Cray job needs a whole number of nodes, not '0'");
  // The count is compared with the one taken before the call, since this rig has already run the
  // commands of the successful submission.
  EXPECT_EQ(cray_rig.count(), commands);

  // "cray" 2 and a gpu node: an ordinary job.
  EXPECT_TRUE(pbs::is_cray_job(Json{{"cray", 2}}, "cpu"));
  EXPECT_FALSE(pbs::is_cray_job(Json{{"cray", 2}}, "gpu"));
}

TEST(PbsSubmit, RefusalsAndFailures) {
  // All refusals that need no answer from the system come first, while the rig has nothing queued;
  // a command that slipped through would show in the count.
  SchedulerRig rig;
  auto launcher = rig.launcher(pbs_record());
  Scheduler& s = *launcher->scheduler();
  EXPECT_EQ(s.submit_job("ana", "", "1", "bigmem", "1").error,
            "Node definition not found for 'bigmem'. Please update systems.json file!");
  // "fixed" asks for select=1 whatever the user wants. Accepting it would ignore the requested
  // node count without a word, so the missing placeholder is an error.
  EXPECT_EQ(s.submit_job("ana", "", "1", "fixed", "1").error,
            "Cannot modify batch_opts since 'num_nodes' replacement string was NOT found! Please update systems.json "
            "file!");
  EXPECT_EQ(rig.count(), 0u);  // no script written, nothing submitted
  // The message names 0.5 as the one fraction allowed, since PBS walltimes are written either as
  // 00:30:00 or in whole hours.
  Submission wordy = s.submit_job("ana", "", "two", "cpu", "1");
  EXPECT_EQ(wordy.job_id, "");
  EXPECT_EQ(wordy.error, "hours must be 0.5 or a whole number, not 'two'");
  EXPECT_EQ(rig.count(), 0u);

  rig.runner.answer(0);
  rig.runner.answer(0);
  // Both earlier steps succeed and qsub itself fails with 170. Its stderr becomes the error that
  // the user sees, and no job is cached.
  rig.runner.answer(170, "", pbs_fixture("qsub-unknown-queue.txt"));
  Submission failed = s.submit_job("ana", "", "1", "cpu", "1", "nope");
  EXPECT_EQ(failed.job_id, "");
  EXPECT_EQ(failed.error, "qsub: Unknown queue");
  EXPECT_TRUE(rig.cached("Kestrel").empty());
}

TEST(PbsSubmit, GatewaySystemsSelectNodesWithoutAScript) {
  SchedulerRig rig;
  // A gateway submission runs qsub alone, without copying a script first, so one answer is enough
  // for each call.
  auto launcher = rig.launcher(pbs_record({{"auth_type", "DravoGateway"}, {"subproject", {{"required", true}}}}));
  rig.runner.answer(0, "12.gw");
  // "a100" is not among the record's node types and is still accepted: the gateway command carries
  // it as type=a100 instead of looking up batch_opts. The account is required but empty here, so
  // "-A" is left out rather than passed without a value.
  launcher->scheduler()->submit_job("ana", "", "1", "a100", "1", "standard");
  rig.runner.answer(0, "13.gw");
  launcher->scheduler()->submit_job("ana", "P1", "1", "gpu", "2", "standard");
  ASSERT_EQ(rig.count(), 2u);  // no copies
  EXPECT_EQ(rig.inner(0), "qsub -v Vantrel=TRUE -o $HOME/.Vantrel/logs -e $HOME/.Vantrel/logs -N Vantrel -q standard "
                          "select=1:type=a100 -l walltime=1:00:00");
  // A "gpu" request for two nodes gives select=2 with no type, and the account now appears ahead
  // of the job name.
  EXPECT_NE(rig.inner(1).find("-A P1 -N Vantrel -q standard select=2 -l walltime"), std::string::npos);
}

TEST(PbsSubmit, TheDefaultQueue) {
  SchedulerSettings settings;
  settings.standard_queue_host_markers = {"big"};
  // Markers match as parts of a name and ignore case, so "kes" finds "Kestrel" but not "Osprey".
  settings.standard_queue_system_markers = {"kes"};
  settings.gpu_queue_host_marker = "gpu-login";
  struct Case {
    std::optional<std::string> requested;
    const char* nodes;
    const char* node_type;
    const char* host;
    const char* system;
    const char* queue;
    bool smart;
  };
  // The GPU rule comes before the system marker: a gpu node on gpu-login1 gets "gpu" although
  // Kestrel alone would give "standard". A marked host leads to "standard" for two nodes and not
  // for one. What remains goes to HIE, and the smart check is asked for just when the user wrote
  // "default"; a missing or empty queue skips it.
  const Case cases[] = {
      {std::nullopt, "1", "cpu", "login1", "Osprey", "HIE", false},
      {"default", "1", "cpu", "login1", "Osprey", "HIE", true},
      {"", "1", "cpu", "login1", "Osprey", "HIE", false},
      {"default", "2", "cpu", "big-login", "Osprey", "standard", false},
      {"default", "1", "cpu", "big-login", "Osprey", "HIE", true},
      {std::nullopt, "1", "cpu", "login1", "Kestrel", "standard", false},
      {"default", "1", "gpu", "gpu-login1", "Kestrel", "gpu", false},
  };
  for (const auto& c : cases) {
    pbs::QueueChoice choice = pbs::default_queue(c.requested, c.nodes, c.node_type, c.host, c.system, settings);
    EXPECT_EQ(choice.queue, c.queue) << c.host << " " << c.system;
    EXPECT_EQ(choice.smart_check, c.smart) << c.host << " " << c.system;
  }
  // Empty markers match nothing.
  EXPECT_EQ(pbs::default_queue("default", "1", "gpu", "x", "y", SchedulerSettings{{""}, {""}, "", "", ""}).queue, "HIE");

  // The smart check: jobs waiting in HIE send new ones to standard.
  SchedulerRig rig;
  auto launcher = rig.launcher(pbs_record());
  // The smart check is called on the PBS adapter itself, so the scheduler is cast to its concrete
  // type. A cast to a reference throws if the record ever led to another adapter, which fails the
  // test at once.
  auto& pbs = dynamic_cast<Pbs&>(*launcher->scheduler());
  rig.runner.answer(0, testing::read_text(VANTREL_TEST_FIXTURES "/pbs/qstat.txt"));
  EXPECT_EQ(pbs._smart_default_queue("ana"), "standard");
  EXPECT_EQ(rig.remote(0), "qstat");
  // No output means nobody waits in HIE, so that queue stays the choice.
  rig.runner.answer(0, "");
  EXPECT_EQ(pbs._smart_default_queue("ana"), "HIE");
  // A failed qstat must not block a submission: the choice falls back to HIE, and the return code
  // and stderr go to the log.
  rig.runner.answer(255, "", "no route");
  EXPECT_EQ(pbs._smart_default_queue("ana"), "HIE");
  EXPECT_TRUE(rig.logged("Smart default queue command had a non-zero return code: '255' -- no route"));
}

TEST(PbsListing, EntriesAndTheJobsOfThisSystem) {
  SchedulerRig rig;
  auto launcher = rig.launcher(pbs_record());
  // The three cached jobs cover the filter's cases: one of this system, one of another system
  // marked custom, which is kept, and one of another system without the mark, which is dropped.
  rig.cache_job("Kestrel", "33204", {{"parent", "Kestrel"}});
  rig.cache_job("Kestrel", "33205", {{"parent", "Other"}, {"custom", true}});
  rig.cache_job("Kestrel", "33206", {{"parent", "Other"}});
  rig.runner.answer(0, pbs_fixture("qstat-u-edge.txt"));
  Json jobs = launcher->scheduler()->get_jobs("ana");
  // tail -n +6 starts at the sixth line and so cuts the five heading lines. pipefail passes on a
  // failure of qstat, which the pipe would otherwise hide.
  EXPECT_EQ(rig.inner(0), "set -o pipefail; qstat -u ana | tail -n +6");
  EXPECT_EQ(jobs["33204"], (Json{{"state", "Queued"}, {"exec_host", Json::array()}, {"exec_vnode", Json::array()},
                                 {"minutes_running", 0}, {"minutes_left", 180}, {"queue", "standard"}}));
  EXPECT_EQ(jobs["33205"]["minutes_running"], 75);
  // The time left is the allowed time less the elapsed time: 180 - 75 = 105.
  EXPECT_EQ(jobs["33205"]["minutes_left"], 105);
  // Another system's job and a job nobody cached are dropped.
  EXPECT_FALSE(jobs.contains("33206"));
  EXPECT_FALSE(jobs.contains("33209"));
  EXPECT_EQ(jobs.size(), 2u);

  // Every job of the user with the user as the filter; gateways list without tail.
  rig.runner.answer(0, pbs_fixture("qstat-u-edge.txt"));
  Json all = launcher->scheduler()->get_jobs("ana", "user");
  // With this filter the cache is not consulted, so the jobs dropped above come back, including
  // 33209, which was never cached.
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all["33209"]["state"], "Held");

  SchedulerRig gateway_rig;
  auto gateway = gateway_rig.launcher(pbs_record({{"auth_type", "DravoGateway"}}));
  gateway_rig.runner.answer(0, pbs_fixture("qstat-u.txt"));
  gateway->scheduler()->get_jobs("ana", "ana");
  // Without the pipe there is no tail, so the heading lines reach the parser, which has to skip
  // them.
  EXPECT_EQ(gateway_rig.inner(0), "qstat -u ana");
}

// The listing's pipe must not hide a failed qstat behind tail's success.
TEST(PbsListing, AFailedQstatFailsTheWholeListingCommand) {
  testing::TempDir bin;
  testing::write_text(bin.path() / "qstat", "#!/bin/sh\necho 'qstat: cannot connect to server pbs01' >&2\nexit 2\n");
  // A newly written file has no execute permission, and the shell could not start the script
  // without it.
  std::filesystem::permissions(bin.path() / "qstat", std::filesystem::perms::owner_all);
  const std::string command = pbs::qstat_listing_command((bin.path() / "qstat").string(), "ana", false);
  // bash is named outright because pipefail is not an option in every sh.
  auto result = platform::run_process({"/bin/bash", "-c", command}, {});
  // Without pipefail the result would be tail's 0 with empty output, the same as for a user who
  // has no jobs.
  EXPECT_EQ(result.rc, 2) << command;
  EXPECT_EQ(result.out, "");
}

TEST(PbsNodes, OrdinaryAndCraySystems) {
  SchedulerRig rig;
  auto launcher = rig.launcher(pbs_record());
  launcher->job_status().set_job("96", launcher::SystemLauncher::_job_status_dict());
  rig.runner.answer(0, pbs_fixture("qstat-f-running-2-nodes.txt"));
  ExecNodes nodes = launcher->scheduler()->get_exec_host_and_exec_vnode("ana", "96");
  EXPECT_EQ(rig.inner(0), "qstat -f 96 ");
  EXPECT_EQ(nodes.exec_host, (Strings{"pnode01", "pnode02"}));
  EXPECT_EQ(nodes.exec_vnode_types, (Strings{"cpu", "gpu"}));
  // On an ordinary system the names from qstat are final, so no second command looks up addresses.
  EXPECT_EQ(rig.count(), 1u);

  // Cray 1: node names from the site's etc-hosts table.
  SchedulerRig cray_rig;
  auto cray = cray_rig.launcher(pbs_record({{"cray", 1}}));
  // Answers are queued in the order of the commands: qstat first, then the hosts table. The vnode
  // names become nid names and then addresses, such as _7 to nid00007 to 10.128.0.7.
  cray_rig.runner.answer(0, pbs_fixture("qstat-f-cray.txt"));
  cray_rig.runner.answer(0, pbs_fixture("etc-hosts-cray.txt"));
  ExecNodes cray_nodes = cray->scheduler()->get_exec_host_and_exec_vnode("ana", "4400");
  EXPECT_EQ(cray_rig.remote(1), "cat /app/projects/datools/utils/etc-hosts");
  EXPECT_EQ(cray_nodes.exec_vnode, (Strings{"10.128.0.7", "10.128.0.12"}));
  // The Cray rules leave exec_host alone: mom1 is neither renamed nor looked up.
  EXPECT_EQ(cray_nodes.exec_host, (Strings{"mom1"}));

  // A system named by PBS_VNODE_HOSTS_SYSTEM: hosts become the vnodes, and
  // the addresses come from the first node's own hosts file.
  SchedulerRig named_rig;
  // This rule works on the system's name and not on the Cray flag, which is 0 here. The mom1 host
  // of the same fixture is gone from the result, as the vnodes' addresses fill both lists.
  named_rig.context.scheduler_settings.pbs_vnode_hosts_system = "Kestrel";
  auto named = named_rig.launcher(pbs_record({{"cray", 0}}));
  named_rig.runner.answer(0, pbs_fixture("qstat-f-cray.txt"));
  named_rig.runner.answer(0, pbs_fixture("etc-hosts-cray.txt"));
  ExecNodes named_nodes = named->scheduler()->get_exec_host_and_exec_vnode("ana", "4400");
  EXPECT_EQ(named_rig.remote(1), "ssh -o StrictHostKeyChecking=accept-new -i .ssh/Vantrel nid00007 cat /etc/hosts");
  EXPECT_EQ(named_nodes.exec_host, (Strings{"10.128.0.7", "10.128.0.12"}));
  EXPECT_EQ(named_nodes.exec_vnode, (Strings{"10.128.0.7", "10.128.0.12"}));
}

// Jobs that turned running in one refresh are asked in one qstat; a job
// the listing already shows nodes of is not asked, and one the answer
// leaves out has no nodes yet.
TEST(PbsNodes, JobsThatTurnedRunningTogetherAreAskedInOneQuestion) {
  SchedulerRig rig;
  auto launcher = rig.launcher(pbs_record());
  // qstat exits with 153 because one of the jobs is unknown, but the records it did print are
  // still used. Treating the code as a failure would lose the nodes of the other two jobs.
  rig.runner.answer(153, pbs_fixture("qstat-f-two-running.txt"), "qstat: Unknown Job Id 9\n");
  JobListing listing;
  listing.nodes["5"] = ExecNodes{{"known"}, {"known"}, {"cpu"}};
  // One ID is given with its server part, while the parser files records under the bare number.
  // The result has to use the ID as the caller wrote it, so that the caller can find it again.
  auto nodes = launcher->scheduler()->exec_nodes_of("ana", {"6205", "5", "6206.pbs01", "9"}, listing);
  ASSERT_EQ(rig.count(), 1u);
  EXPECT_EQ(rig.inner(0), "qstat -f 6205 6206.pbs01 9 ");
  EXPECT_EQ(nodes["6205"].exec_vnode, (Strings{"pnode01", "pnode02"}));
  EXPECT_EQ(nodes["6205"].exec_vnode_types, (Strings{"cpu", "gpu"}));
  EXPECT_EQ(nodes["6206.pbs01"].exec_host, (Strings{"pnode02"}));
  // Job 5 is missing from the command above; its nodes come straight from the listing.
  EXPECT_EQ(nodes["5"].exec_host, (Strings{"known"}));
  EXPECT_TRUE(nodes["9"].exec_host.empty() && nodes["9"].exec_vnode.empty());
  EXPECT_EQ(nodes.size(), 4u);

  // One job to ask: the single-job question, as before.
  SchedulerRig one_rig;
  auto one = one_rig.launcher(pbs_record());
  one_rig.runner.answer(0, pbs_fixture("qstat-f-running-2-nodes.txt"));
  // Job 5 is already known from the listing, so one job is left to ask about.
  auto single = one->scheduler()->exec_nodes_of("ana", {"96", "5"}, listing);
  EXPECT_EQ(one_rig.inner(0), "qstat -f 96 ");
  EXPECT_EQ(single["96"].exec_host, (Strings{"pnode01", "pnode02"}));
}

// The Cray rules still apply to each job of the shared answer: node names
// from the site's etc-hosts table, looked up for each job.
TEST(PbsNodes, CrayRulesApplyToEachJobOfOneQuestion) {
  SchedulerRig rig;
  auto cray = rig.launcher(pbs_record({{"cray", 1}}));
  const std::string second = "Job Id: 4401.sdb\n    exec_host = mom2/0*1\n"
                             "    exec_vnode = (x1000c0s0b0n0_12:ncpus=1)\n\n";
  rig.runner.answer(0, pbs_fixture("qstat-f-cray.txt") + "\n" + second);
  // The hosts table is fetched once for each of the two jobs, so it has to be queued twice. With
  // the one qstat before them that makes the three commands counted below.
  rig.runner.answer(0, pbs_fixture("etc-hosts-cray.txt"));
  rig.runner.answer(0, pbs_fixture("etc-hosts-cray.txt"));
  auto nodes = cray->scheduler()->exec_nodes_of("ana", {"4400", "4401"}, JobListing{});
  ASSERT_EQ(rig.count(), 3u);
  EXPECT_EQ(rig.inner(0), "qstat -f 4400 4401 ");
  EXPECT_EQ(rig.remote(1), "cat /app/projects/datools/utils/etc-hosts");
  EXPECT_EQ(rig.remote(2), "cat /app/projects/datools/utils/etc-hosts");
  EXPECT_EQ(nodes["4400"].exec_vnode, (Strings{"10.128.0.7", "10.128.0.12"}));
  EXPECT_EQ(nodes["4400"].exec_host, (Strings{"mom1"}));
  // The name goes from _12 to nid00012 and then to its address, and no node of job 4400 leaks into
  // this list.
  EXPECT_EQ(nodes["4401"].exec_vnode, (Strings{"10.128.0.12"}));
  EXPECT_EQ(nodes["4401"].exec_host, (Strings{"mom2"}));
}

}  // namespace
}  // namespace vantrel::schedulers
