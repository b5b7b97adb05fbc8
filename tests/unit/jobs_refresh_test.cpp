// The jobs cache refresh over a Slurm (and for "Exiting", a PBS) launcher
// whose commands answer from the recording runner.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "scheduler_rig.h"

namespace vantrel::launcher {
namespace {

using testing::SchedulerRig;

const char* kHeading = "JOBID PARTITION NAME USER ST TIME NODES NODELIST(REASON)\n";

Json slurm_record() {
  return {{"name", "Heron"},
          {"auth_type", "KAVROKerberos"},
          {"dns", {"login1.heron"}},
          {"scheduler", "Slurm"},
          {"nodes", Json::array({{{"name", "cpu"}, {"batch_opts", "-N ${num_nodes} -p ${partition}"}}})}};
}

std::string scontrol(const std::string& nodes, const std::string& batch_host) {
  return "JobId=1 JobName=Vantrel\n   ReqNodeList=(null) ExcNodeList=(null)\n   NodeList=" + nodes +
         "\n   BatchHost=" + batch_host + "\n";
}

// `scontrol show node` for node01 (cpu), node02 (gpu and a100) and node03,
// which has no features.
const char* kNodeFeatures =
    "NodeName=node01 Arch=x86_64 CoresPerSocket=1\n   AvailableFeatures=cpu\n   ActiveFeatures=cpu\n"
    "NodeName=node02 Arch=x86_64\n   AvailableFeatures=a100,gpu\n   ActiveFeatures=a100,gpu\n"
    "NodeName=node03 Arch=x86_64\n   AvailableFeatures=(null)\n   ActiveFeatures=(null)\n";

TEST(JobsRefresh, NoUserAsksNothing) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record(), "");
  EXPECT_TRUE(launcher->update_jobs_cache(Json::object(), true).is_null());
  EXPECT_EQ(rig.count(), 0u);
  EXPECT_TRUE(rig.logged("update_jobs_cache cannot run for Heron: the launcher has no user."));
}

TEST(JobsRefresh, ARunningJobGetsItsNodesOnceFromTheListingInOneWrite) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  rig.cache_job("Heron", "10", {{"state", "Queued"}, {"walltime", "2:00:00"}, {"queue", "standard"}});
  rig.cache_job("Heron", "11", {{"state", "Queued"}, {"walltime", "1:00:00"}, {"queue", "standard"}});
  const uint64_t writes_before = rig.cache_writes();
  rig.runner.answer(0, std::string(kHeading) + "10 standard Vantrel ana R 5:00 2 node[01-02]\n"
                                               "11 standard Vantrel ana R 1:00 1 node03");
  rig.runner.answer(0, kNodeFeatures);
  Json listing = launcher->update_jobs_cache(Json::object());
  // squeue shows the nodes; one query gives the types of both jobs' nodes.
  ASSERT_EQ(rig.count(), 2u);
  EXPECT_EQ(rig.inner(1), "scontrol show node node01,node02,node03");
  EXPECT_EQ(rig.cache_writes(), writes_before + 1);
  EXPECT_EQ(listing["10"]["exec_vnode"], (Json{"node01", "node02"}));
  EXPECT_EQ(listing["10"]["exec_host"], Json{"node01"});
  // The catalogue defines "cpu" only: node02's first feature stands in.
  EXPECT_EQ(listing["10"]["exec_vnode_types"], (Json{"cpu", "a100"}));
  EXPECT_EQ(listing["11"]["exec_vnode_types"], Json{""});
  Json cached = rig.cached("Heron");
  EXPECT_EQ(cached["10"]["state"], "Running");
  EXPECT_EQ(cached["10"]["exec_vnode"], (Json{"node01", "node02"}));
  EXPECT_EQ(cached["10"]["exec_vnode_types"], (Json{"cpu", "a100"}));
  EXPECT_EQ(cached["10"]["minutes_running"], 5);
  EXPECT_EQ(cached["10"]["minutes_left"], 115);
  // When it started, counted back from its minutes of running, for a page
  // that counts down between refreshes.
  const std::time_t started = std::time(nullptr) - 5 * 60;
  const std::string stamp = cached["10"]["running_timestamp"];
  EXPECT_TRUE(stamp == platform::utc_iso_text(started) || stamp == platform::utc_iso_text(started - 1)) << stamp;
  EXPECT_EQ(cached["10"]["estimated_start"], "");
  EXPECT_EQ(cached["11"]["exec_host"], Json{"node03"});
  EXPECT_EQ(cached["11"]["minutes_left"], 59);
  EXPECT_TRUE(rig.logged("Requesting host info for job: 10"));
  EXPECT_FALSE(launcher->is_update_jobs_cache_running.load());

  // Both node lists are in the record now: the listing is all that is read.
  rig.runner.answer(0, std::string(kHeading) + "10 standard Vantrel ana R 6:00 2 node[01-02]");
  Json again = launcher->update_jobs_cache(Json::object());
  EXPECT_EQ(again["10"]["exec_vnode"], (Json{"node01", "node02"}));
  EXPECT_EQ(rig.cached("Heron")["10"]["minutes_running"], 6);
  EXPECT_EQ(rig.cached("Heron")["10"]["running_timestamp"], stamp);  // set once

  // Nodes a caller already knows are taken from its map.
  Json known = {{"10", {{"exec_vnode", {"10.0.0.1"}}, {"exec_host", {"n1"}}}}};
  rig.runner.answer(0, std::string(kHeading) + "10 standard Vantrel ana R 7:00 2 node[01-02]");
  EXPECT_EQ(launcher->update_jobs_cache(known)["10"]["exec_vnode"], Json{"10.0.0.1"});
  EXPECT_EQ(rig.count(), 4u);
}

TEST(JobsRefresh, WithoutNodesInTheListingTheSchedulerIsAsked) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  rig.cache_job("Heron", "10", {{"state", "Queued"}});
  rig.runner.answer(0, std::string(kHeading) + "10 standard Vantrel ana R 5:00 2");
  rig.runner.answer(0, scontrol("node[01-02]", "node02"));
  rig.runner.answer(1, "", "slurm_load_node error: Unable to contact slurm controller");
  Json listing = launcher->update_jobs_cache(Json::object());
  ASSERT_EQ(rig.count(), 3u);
  EXPECT_EQ(rig.inner(1), "scontrol show job 10");
  EXPECT_EQ(listing["10"]["exec_host"], Json{"node02"});
  EXPECT_EQ(rig.cached("Heron")["10"]["exec_vnode"], (Json{"node01", "node02"}));
  // Types that cannot be read leave the nodes known and the types empty.
  EXPECT_EQ(rig.cached("Heron")["10"]["exec_vnode_types"], Json::array());
  EXPECT_TRUE(rig.logged("Could not read the node types of scontrol show node node01,node02"));
}

// A tunnel or a stop that writes while the scheduler is asked keeps what it
// wrote: the refresh changes only the keys it owns.
TEST(JobsRefresh, WhatOthersWriteDuringThePassSurvives) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  auto tunnel = rig.launcher(slurm_record());
  rig.cache_job("Heron", "10", {{"state", "Queued"}, {"apps", Json::array({{{"name", "jupyter"}}})}});
  launcher->retrieve_job_info_from_cache_file("10");  // an old copy in memory
  rig.runner.answer(0, std::string(kHeading) + "10 standard Vantrel ana PD 0:30 1 (Priority)");
  rig.runner.during = [&](const platform::CommandRequest&) {
    tunnel->patch_job("10", Json{{"apps", Json::array({{{"name", "jupyter"}, {"local_port", 8890}}})}});
  };
  launcher->update_jobs_cache(Json::object());
  Json record = rig.cached("Heron")["10"];
  EXPECT_EQ(record["apps"][0]["local_port"], 8890);
  EXPECT_EQ(record["minutes_running"], 0);
  EXPECT_EQ(launcher->retrieve_job_info_from_cache_file("10")["apps"][0]["local_port"], 8890);
}

TEST(JobsRefresh, NewIgnoredAndQueuedJobs) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  rig.cache_job("Heron", "11", {{"state", "Queued"}});
  launcher->remove_job_from_jobs_cache_file("12");  // deleted earlier; the scheduler still lists it
  rig.runner.answer(0, std::string(kHeading) +
                           "11 standard Vantrel ana PD 0:00 1 (Priority)\n"
                           "12 standard Vantrel ana PD 0:00 1 (Priority)\n"
                           "13 debug Vantrel ana PD 0:00 1 (Resources)");
  Json listing = launcher->update_jobs_cache(Json::object(), true);
  EXPECT_EQ(rig.count(), 1u);  // nothing runs: no node queries
  Json cached = rig.cached("Heron");
  EXPECT_FALSE(cached.contains("12"));
  EXPECT_TRUE(rig.logged("Skipping update cache for 12 since it was either deleted or we intionally want to ignore it."));
  // A job the cache did not know: a status record and a cache record.
  EXPECT_TRUE(launcher->job_status().has_job("13"));
  EXPECT_EQ(cached["13"]["queue"], "debug");
  EXPECT_EQ(cached["13"]["state"], "PENDING");
  EXPECT_EQ(cached["13"]["minutes_left"], "--");
  EXPECT_TRUE(rig.logged("Creating cache for job ID '13'"));
  // Other state changes are not copied into an existing record.
  EXPECT_EQ(cached["11"]["state"], "Queued");
  EXPECT_EQ(cached["11"]["minutes_running"], 0);
  EXPECT_EQ(listing.size(), 3u);
}

TEST(JobsRefresh, ExitingJobsGetNoCountersAndNoNodeQuery) {
  SchedulerRig rig;
  Json record = {{"name", "Kestrel"}, {"auth_type", "PKI"}, {"dns", {"klogin"}}, {"scheduler", "PBS"}};
  auto launcher = rig.launcher(record);
  rig.cache_job("Kestrel", "96", {{"state", "Running"}, {"parent", "Kestrel"}});
  rig.runner.answer(0, "96.pbs01 ana standard Vantrel -- 2 2 -- 02:00 E 01:10");
  launcher->update_jobs_cache(Json::object());
  EXPECT_EQ(rig.count(), 1u);
  Json cached = rig.cached("Kestrel")["96"];
  EXPECT_EQ(cached["state"], "Exiting");
  EXPECT_EQ(cached["minutes_running"], "--");
  EXPECT_EQ(cached["minutes_left"], "--");
}

TEST(JobsRefresh, ARunningRefreshIsNotJoinedUnlessForced) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  rig.cache_job("Heron", "10", {{"state", "Queued"}});
  launcher->retrieve_job_info_from_cache_file("10");  // now in memory
  launcher->is_update_jobs_cache_running = true;
  Json skipped = launcher->update_jobs_cache(Json::object());
  EXPECT_EQ(rig.count(), 0u);
  EXPECT_EQ(skipped["10"]["state"], "Queued");  // the whole cached record
  EXPECT_TRUE(rig.logged("Skipping update_job_cache refresh -- update_job_cache already running"));
  Json mine = {{"7", {{"state", "RUNNING"}}}};
  EXPECT_EQ(launcher->update_jobs_cache(mine), mine);

  rig.runner.answer(0, kHeading);
  launcher->update_jobs_cache(Json::object(), true);
  EXPECT_EQ(rig.count(), 1u);
  EXPECT_FALSE(launcher->is_update_jobs_cache_running.load());
}

TEST(JobsRefresh, AFailedListingIsRetriedOnceWhenAskedAndChangesNothing) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  rig.cache_job("Heron", "10", {{"state", "Queued"}});
  launcher->retrieve_job_info_from_cache_file("10");
  rig.runner.answer(255, "", "ssh: connect to host login1.heron port 22: Connection refused");
  Json result = launcher->update_jobs_cache(Json::object(), true, std::nullopt, true);
  EXPECT_EQ(rig.count(), 2u);
  EXPECT_EQ(result["10"]["state"], "Queued");
  EXPECT_TRUE(rig.cached("Heron").contains("10"));
  EXPECT_TRUE(rig.logged("could not refresh jobs - continuing"));
  EXPECT_TRUE(rig.logged("Retrying: update_jobs_cache due to exception"));
  EXPECT_FALSE(launcher->is_update_jobs_cache_running.load());

  Json old = {{"10", {{"state", "RUNNING"}}}};
  EXPECT_EQ(launcher->update_jobs_cache(old), old);
  EXPECT_EQ(rig.count(), 3u);

  // The filter reaches the listing: the user's name lists all their jobs.
  rig.runner.answer(0, std::string(kHeading) + "20 standard jupyter ana PD 0:00 1 (None)");
  EXPECT_TRUE(launcher->update_jobs_cache(Json::object(), true, "ana").contains("20"));
}

TEST(JobsRefresh, AnErrorWhileNodesAreFetchedEndsTheRefreshAndClearsTheFlag) {
  SchedulerRig rig;
  auto launcher = rig.launcher(slurm_record());
  rig.cache_job("Heron", "10", {{"state", "Queued"}});
  rig.runner.answer(0, std::string(kHeading) + "10 standard Vantrel ana R 5:00 1");
  rig.runner.answer(0, scontrol("node01", "node01"));
  rig.runner.during = [&](const platform::CommandRequest& request) {
    if (request.argv.back().find("scontrol") != std::string::npos) std::filesystem::remove(rig.channel.jobs_cache_file);
  };
  EXPECT_THROW(launcher->update_jobs_cache(Json::object(), true), platform::JsonFileError);
  EXPECT_FALSE(launcher->is_update_jobs_cache_running.load());
}

}  // namespace
}  // namespace vantrel::launcher
