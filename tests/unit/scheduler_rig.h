#pragma once
// A launcher of one system over the recording command runner, for the
// scheduler adapters' and the jobs refresh's tests: a temporary HOME with a
// jobs cache, the process logging in a temporary folder, the job scripts
// the adapters copy, and a hook that runs while a command "runs".
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "openssh_channel.h"
#include "comms/jobs_cache.h"
#include "comms/jobs_cache_store.h"
#include "fake_command_runner.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "platform/shell_words.h"
#include "test_support.h"

namespace vantrel::testing {

using platform::Json;

// Keeps the text of every job script copied with scp, and calls `during`
// with each request before answering it.
class ScriptKeepingRunner : public RecordingCommandRunner {
 public:
  platform::ProcessResult run(const platform::CommandRequest& request) override {
    if (request.argv.front().find("scp") != std::string::npos)
      for (const auto& word : request.argv)
        if (word.find("vantrel-launch-") != std::string::npos && fs::exists(word)) scripts.push_back(read_text(word));
    if (during) during(request);
    return RecordingCommandRunner::run(request);
  }
  std::vector<std::string> scripts;
  std::function<void(const platform::CommandRequest&)> during;
};

class SchedulerRig {
 public:
  SchedulerRig() {
    logs::log_system().configure_base_logging(dir.path() / "logs", "DEBUG", "combined.log", false);
    testing::use_openssh(channel, dir.path());
    channel.jobs_cache_file = dir.path() / "jobs_cache.json";
    channel.runner = &runner;
    context.channel = &channel;
    context.log_dir = dir.path() / "logs";
  }

  // A launcher for `record` (its "name" is the system), with user "ana".
  std::unique_ptr<launcher::SystemLauncher> launcher(const Json& record, const std::string& user = "ana") {
    const std::string name = record["name"];
    if (!fs::exists(channel.jobs_cache_file)) comms::_create_jobs_cache_file(channel.jobs_cache_file, {name});
    auto made = std::make_unique<launcher::SystemLauncher>(name, record, context);
    made->set_user(user);
    return made;
  }

  // Writes a job straight into the cache file, as an earlier run left it.
  void cache_job(const std::string& system, const std::string& job_id, const Json& fields) {
    Json content = platform::read_json_file(channel.jobs_cache_file);
    Json record = comms::RemoteCommunicator::job_cache_structure();
    for (auto& [key, value] : fields.items()) record[key] = value;
    content[system][job_id] = record;
    comms::write_jobs_cache(channel.jobs_cache_file, content);
  }
  Json cached(const std::string& system) { return platform::read_json_file(channel.jobs_cache_file)[system]; }
  // Writes of the jobs cache file so far.
  uint64_t cache_writes() { return comms::JobsCacheStore::of(channel.jobs_cache_file).writes(); }

  // The command text the inner `bash -c` of request `i` receives.
  std::string inner(size_t i) const {
    auto words = platform::split_shell_words(runner.requests.at(i).argv.back());
    if (!words || words->size() != 4 || (*words)[0] != "/bin/bash") return "<not a login-shell command>";
    return (*words)[3];
  }
  // The command text the remote login shell receives for request `i`.
  // The remote command of call `i`: what the login shell or the fixed
  // POSIX shell is given.
  std::string remote(size_t i) const {
    const std::string script = runner.posix_script(i);
    return script.empty() ? runner.requests.at(i).argv.back() : script;
  }
  size_t count() const { return runner.requests.size(); }
  std::string logged() const { return read_text(dir.path() / "logs" / "combined.log"); }
  bool logged(const std::string& text) const { return logged().find(text) != std::string::npos; }

  TempDir dir;
  ScriptKeepingRunner runner;
  comms::ChannelContext channel;
  launcher::LauncherContext context;
};

}  // namespace vantrel::testing
