// The three scheduler adapters and the jobs refresh against the sandbox
// site: real sbatch/squeue/scontrol/scancel, and the PBS and LSF
// personalities' qsub/qstat/qdel and bsub/bjobs/bkill, over real ssh.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../unit/openssh_channel.h"
#include "comms/jobs_cache.h"
#include "host/systems_catalogue.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "platform/shell_words.h"
#include "platform/text.h"
#include "sandbox_support.h"
#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers {
namespace {

using testing::SandboxHome;
using Strings = std::vector<std::string>;

// What differs between the sandbox's three schedulers.
struct Site {
  const char* system;
  const char* node_type;
  const char* num_nodes;
  const char* account;
  Strings nodes;             // the real node names a running job gets
  // Only a name and an equals sign, without a value: the submit test looks for this text in the
  // job's environment file and does not compare the ID behind it. SandSlurm gets a stricter list
  // there.
  const char* env_variable;  // the scheduler's job ID in the environment file
  const char* cancel;        // the scheduler's own cancel command
};
// The loop tests walk these rows in order. The node lists are compared whole and in order with
// what a running job reports, and the first entry must also be its first execution host, so a
// row's node count and its list have to change together.
const Site kSites[] = {
    {"SandSlurm", "cpu", "2", "ABC123", {"node01", "node02"}, "SLURM_JOB_ID=", "scancel"},
    {"SandPBS", "cpu", "2", "", {"pnode01", "pnode02"}, "PBS_JOBID=", "qdel"},
    {"SandLSF", "cpu", "2", "ABC123", {"lnode01", "lnode02"}, "LSB_JOBID=", "bkill"},
    // A gateway's PBS takes a bare node selection, no job script.
    {"SandCloud", "cpu", "1", "", {"gnode01"}, "PBS_JOBID=", "qdel"},
};

// Fixture that points one channel and one launcher context at a fresh sandbox home. Tests get a
// launcher per system from it, submit through submit(), and read the cache file back from disk.
// IDs noted in `submitted` are cancelled in TearDown, so a job started any other way has to be
// added there by hand.
class SchedulerSandboxTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the lines below would run with no prepared site.
    if (!ready()) return;
    logs::log_system().configure_base_logging(site->path() / "logs", "DEBUG", "combined.log", false);
    std::filesystem::create_directories(site->path() / ".ssh");
    host::SystemsCatalogue catalogue(site->path() / ".Vantrel" / "systems" / "systems.json",
                                     logs::log_system().get_logger("utils"));
    systems = catalogue.get_all_systems();
    Strings names;
    for (auto& [name, record] : systems.items()) names.push_back(name);
    testing::use_openssh(channel, site->path());
    channel.jobs_cache_file = site->path() / "jobs_cache.json";
    comms::_create_jobs_cache_file(channel.jobs_cache_file, names);
    channel.user_data = site->user_data;
    channel.host_table = site->deployment["HPC_DNS_CACHE_DICT"];
    // The context keeps a pointer to this fixture's channel, so launchers made from it must not
    // outlive the fixture. Those in the tests are locals and are gone before it.
    context.channel = &channel;
    context.log_dir = site->path() / "logs";
    context.scheduler_settings = SchedulerSettings::from_deployment(site->deployment);
  }

  void TearDown() override {
    // Jobs a failed test left behind go, so they hold no nodes.
    for (auto& [system, ids] : submitted)
      for (const auto& id : ids) cancel_behind_the_back(system, id);
  }

  std::unique_ptr<launcher::SystemLauncher> launcher(const std::string& system) {
    auto made = std::make_unique<launcher::SystemLauncher>(system, systems[system], context);
    made->set_user(site->user_of(system));
    auto ready = remote(*made, login_shell_command("mkdir -p $HOME/.Vantrel/env $HOME/.Vantrel/launch "
                                                   "$HOME/.Vantrel/logs"));
    EXPECT_EQ(ready.rc, 0) << ready.err;
    return made;
  }

  comms::CommandOutcome remote(launcher::SystemLauncher& l, const std::string& args) {
    return l.exec_ssh_cmd(l.user(), l.hpc_data()["dns"][0], args, "", l.hpc_data());
  }

  // Submits for one hour and returns the short job ID, the form under which the cache and the
  // listings are searched. A refusal is recorded with EXPECT because gtest's ASSERT macros need a
  // function returning void; the caller then goes on with an empty ID.
  std::string submit(launcher::SystemLauncher& l, const Site& s, std::optional<std::string> queue = std::nullopt) {
    Submission result = l.scheduler()->submit_job(l.user(), s.account, "1", s.node_type, s.num_nodes, queue);
    EXPECT_FALSE(result.job_id.empty()) << s.system << ": " << result.error;
    std::string id = comms::short_job_id(result.job_id);
    submitted[s.system].push_back(id);
    // The adapter returns the first record; the job's owner stores it, as
    // a launch does.
    if (!id.empty()) l.book().submitted(id, result.record);
    return id;
  }

  // Runs the scheduler's own command over ssh instead of delete_job, so the job ends while its
  // cache record stays. The system must be one named in kSites, since the cancel command is taken
  // from its row.
  void cancel_behind_the_back(const std::string& system, const std::string& id) {
    launcher::SystemLauncher l(system, systems[system], context);
    l.set_user(site->user_of(system));
    const Site* s = nullptr;
    for (const auto& k : kSites) if (k.system == system) s = &k;
    // Errors are dropped and the command ends in `true` because TearDown also cancels jobs the
    // test has already deleted.
    remote(l, login_shell_command(std::string(s->cancel) + " " + id + " 2>/dev/null; true"));
  }

  // Refreshes until the job runs with its nodes known; the last listing.
  Json wait_until_running(launcher::SystemLauncher& l, const std::string& id) {
    Json listing;
    // Up to 60 refreshes half a second apart, so about 30 seconds plus the time the refreshes
    // take. The ID is looked up first because reading the state of an absent job as a string would
    // throw.
    for (int i = 0; i < 60; ++i) {
      listing = l.update_jobs_cache(Json::object(), true, std::nullopt, true);
      if (listing.contains(id) && platform::to_lower(listing[id]["state"].get<std::string>()) == "running" &&
          !listing[id]["exec_vnode"].empty())
        return listing;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "job " << id << " never ran with its nodes: " << listing.dump();
    return listing;
  }

  // Reads the file anew on each call, so the checks see what was written to disk and not what a
  // launcher holds in memory.
  Json cached(const std::string& system) { return platform::read_json_file(channel.jobs_cache_file)[system]; }

  Json systems;
  comms::ChannelContext channel;
  launcher::LauncherContext context;
  std::map<std::string, Strings> submitted;
};

TEST_F(SchedulerSandboxTest, SubmitRunDeleteOnEveryScheduler) {
  for (const auto& s : kSites) {
    SCOPED_TRACE(s.system);
    auto l = launcher(s.system);
    const std::string id = submit(*l, s);
    // Read before any refresh, so this is the record stored at submission: the "1" passed as
    // walltime must already stand there as "1:00:00".
    Json record = cached(s.system)[id];
    EXPECT_EQ(record["state"], "Queued");
    EXPECT_EQ(record["node_type"], s.node_type);
    EXPECT_EQ(record["node_count"], s.num_nodes);
    EXPECT_EQ(record["walltime"], "1:00:00");
    EXPECT_FALSE(record["queue"].get<std::string>().empty());

    EXPECT_TRUE(l->scheduler()->get_jobs(l->user()).contains(id));
    Json listing = wait_until_running(*l, id);
    EXPECT_EQ(listing[id]["exec_vnode"], Json(s.nodes));
    EXPECT_EQ(cached(s.system)[id]["state"], "Running");
    EXPECT_EQ(cached(s.system)[id]["exec_vnode"], Json(s.nodes));
    EXPECT_TRUE(s.nodes.front() == listing[id]["exec_host"][0]) << listing[id]["exec_host"];

    // The job script published the job's environment.
    Strings expected = {s.env_variable};
    // On Slurm the file must carry the PBS names as well. The newline closes the node list, so
    // "node01:node02:node03" would not match; has_all adds one to the output in case the last line
    // lacks it.
    if (std::string(s.system) == "SandSlurm") expected = {"SLURM_JOB_ID=" + id, "PBS_JOBID=" + id, "PBS_NODES=node01:node02\n"};
    comms::CommandOutcome env;
    auto has_all = [&] {
      for (const auto& text : expected)
        if ((env.out + "\n").find(text) == std::string::npos) return false;
      return true;
    };
    // The first pass reads at once, as the empty output cannot match; later ones wait half a
    // second, up to 20 reads in all.
    for (int i = 0; i < 20 && !has_all(); ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      env = remote(*l, login_shell_command("cat $HOME/.Vantrel/env/" + id + ".txt"));
    }
    EXPECT_TRUE(has_all()) << env.out << env.err;

    EXPECT_EQ(l->scheduler()->delete_job(l->user(), id), true);
    EXPECT_FALSE(cached(s.system).contains(id));
    EXPECT_TRUE(l->job_status().is_ignored(id));
    // The scheduler may list the job while it completes; it is not written back.
    bool still_listed = true;
    for (int i = 0; i < 30 && still_listed; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      still_listed = l->update_jobs_cache(Json::object(), true).contains(id);
      EXPECT_FALSE(cached(s.system).contains(id));
    }
    EXPECT_FALSE(still_listed);
  }
}

TEST_F(SchedulerSandboxTest, JobsCancelledBehindOurBackArePurgedOnlyAfterASuccessfulListing) {
  for (const auto& s : kSites) {
    SCOPED_TRACE(s.system);
    auto l = launcher(s.system);
    // One node each, so that the site's own start-up check still finds a free node.
    Site one_node = s;
    one_node.num_nodes = "1";
    const std::string gone = submit(*l, one_node);
    const std::string kept = submit(*l, one_node);  // also keeps bjobs from showing no job at all
    // Has to come before the hosts are stopped, since the cancel itself travels over ssh.
    cancel_behind_the_back(s.system, gone);

    {
      // All the system's login hosts go down, so none can answer in place of another. Held by
      // pointer because a StoppedHost starts its host when destroyed, which a copy made as the
      // vector grows would do too early. The end of this block brings them back for the listing
      // that follows.
      std::vector<std::unique_ptr<testing::StoppedHost>> down;
      for (const auto& host : l->hpc_data()["dns"]) down.push_back(std::make_unique<testing::StoppedHost>(host));
      // `listed` tells a failed query from a successful one that found no jobs; only the latter
      // may purge records.
      JobListing failed = l->scheduler()->list_jobs(l->user(), kJobName);
      EXPECT_FALSE(failed.listed);
      Json view = l->update_jobs_cache(Json::object(), true, std::nullopt, true);
      EXPECT_TRUE(view.contains(gone)) << view.dump();  // the cached records, unchanged
      EXPECT_TRUE(cached(s.system).contains(gone));
    }

    Json listing = l->update_jobs_cache(Json::object(), true);
    EXPECT_FALSE(listing.contains(gone));
    EXPECT_FALSE(cached(s.system).contains(gone))
        << testing::read_text(site->path() / "logs" / (platform::to_lower(s.system) + ".log"));
    EXPECT_TRUE(l->job_status().is_ignored(gone));
    EXPECT_TRUE(cached(s.system).contains(kept));
    EXPECT_EQ(l->scheduler()->delete_job(l->user(), kept), true);
  }
}

// Two PBS jobs that run at once: one `qstat -f` answers for both, and each
// job gets the nodes it gets when asked alone. One CPU each, so that they
// run together beside whatever else the site runs.
TEST_F(SchedulerSandboxTest, PbsAsksTheNodesOfJobsThatRunTogetherInOneQstat) {
  auto l = launcher("SandPBS");
  Strings ids;
  for (const char* select : {"-q standard -l select=1:ncpus=1", "-q gpu -l select=1:ncpus=1:ngpus=1"}) {
    auto submitted_job = remote(*l, login_shell_command(std::string("echo sleep 300 | qsub -N Vantrel ") + select +
                                                        " -l walltime=0:10:00"));
    ASSERT_EQ(submitted_job.rc, 0) << submitted_job.err;
    ids.push_back(comms::short_job_id(platform::trim(submitted_job.out)));
    submitted["SandPBS"].push_back(ids.back());
  }
  // Both jobs must be running in the same listing; one running after the other would not do.
  auto both_running = [&] {
    auto listing = l->scheduler()->list_jobs(l->user(), "");
    for (const auto& id : ids)
      if (!listing.jobs.contains(id) || listing.jobs[id]["state"] != "Running") return false;
    return true;
  };
  for (int i = 0; i < 60 && !both_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(both_running()) << l->scheduler()->list_jobs(l->user(), "").jobs.dump();

  const std::string log_file = (site->path() / "logs" / "sandpbs.log").string();
  auto nodes = l->scheduler()->exec_nodes_of(l->user(), ids, JobListing{});
  // One command must name both IDs in order. The space after the second keeps an ID such as 13
  // from matching 130.
  EXPECT_NE(testing::read_text(log_file).find("qstat -f " + ids[0] + " " + ids[1] + " "), std::string::npos);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ExecNodes alone = l->scheduler()->get_exec_host_and_exec_vnode(l->user(), id);
    // Without this, two empty answers would compare equal below and the test would pass with no
    // nodes found.
    EXPECT_FALSE(alone.exec_vnode.empty());
    EXPECT_EQ(nodes[id].exec_host, alone.exec_host);
    EXPECT_EQ(nodes[id].exec_vnode, alone.exec_vnode);
    EXPECT_EQ(nodes[id].exec_vnode_types, alone.exec_vnode_types);
  }
  EXPECT_EQ(nodes[ids[1]].exec_vnode_types, Strings{"gpu"});
}

TEST_F(SchedulerSandboxTest, HostileQueueAndAccountArriveAsPlainWords) {
  auto canary = std::filesystem::path("/tmp") / ("vantrel-sched-canary-" + std::to_string(getpid()));
  // Holds both forms of command substitution, a semicolon and an apostrophe, which would end a
  // single-quoted word. If a shell ran either `touch`, the canary file would betray it; the
  // process ID in its name keeps runs apart.
  const std::string hostile = "$(touch " + canary.string() + ");`touch " + canary.string() + "` it's";
  auto l = launcher("SandSlurm");
  Submission refused = l->scheduler()->submit_job(l->user(), hostile, "1", "cpu", "1", hostile);
  EXPECT_EQ(refused.job_id, "");
  // The complaint about the partition shows that the request was judged on its queue and did not
  // break on the quoting.
  EXPECT_NE(refused.error.find("invalid partition"), std::string::npos) << refused.error;
  EXPECT_FALSE(std::filesystem::exists(canary));

  auto lsf = launcher("SandLSF");
  Submission unknown_queue = lsf->scheduler()->submit_job(lsf->user(), "", "1", "cpu", "1", hostile);
  EXPECT_EQ(unknown_queue.job_id, "");
  // LSF repeats the queue name in its error, so this also proves that the whole text arrived
  // unchanged, apostrophe and spaces included.
  EXPECT_NE(unknown_queue.error.find(hostile + ": No such queue"), std::string::npos) << unknown_queue.error;
  EXPECT_FALSE(std::filesystem::exists(canary));
}

}  // namespace
}  // namespace vantrel::schedulers
