/*
 * Gives each test a fresh folder, log and recording runner; SetUp fills the context before a test
 * builds channels from it, and file() and logged() read back from disk what those channels did.
 */
#pragma once
// A jobs cache file for systems A and B in a temporary folder, and channels
// of those systems that write it.
#include <gtest/gtest.h>

#include <memory>

#include "openssh_channel.h"
#include "comms/jobs_cache.h"
#include "comms/remote_communicator.h"
#include "fake_command_runner.h"
#include "logs/log_system.h"
#include "test_support.h"

namespace vantrel::comms {

class JobsCacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logging.configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
    testing::use_openssh(context, dir.path());
    context.jobs_cache_file = dir.path() / "jobs_cache.json";
    context.runner = &runner;
    _create_jobs_cache_file(context.jobs_cache_file, {"A", "B"});
  }
  // The name need not be in the cache file: one without an entry there gives a channel whose
  // updates throw.
  std::unique_ptr<RemoteCommunicator> launcher(const std::string& name) {
    Json record = {{"name", name}, {"dns", {"login.a"}}, {"projects_home", "/p"}};
    return std::make_unique<RemoteCommunicator>(name, record, logging.get_logger(name), context);
  }
  Json file() { return platform::read_json_file(context.jobs_cache_file); }
  std::string logged() { return testing::read_text(dir.path() / "logs" / "combined.log"); }

  // Members are destroyed in reverse order, so the folder outlives the log system writing into it,
  // and the runner outlives the context that points to it.
  testing::TempDir dir;
  logs::LogSystem logging;
  testing::RecordingCommandRunner runner;
  ChannelContext context;
};

}  // namespace vantrel::comms
