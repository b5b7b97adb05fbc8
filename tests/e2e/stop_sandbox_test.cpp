// Stopping a plugin and opening terminals against the sandbox site: two
// launch-file-like runs in two process sessions on SandSlurm's node01, one
// stopped by its plugin; and the terminal's recorded command run without a
// terminal, reaching a shell on the login host and on the node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "comms/jobs_cache.h"
#include "launcher/site_tool_commands.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "platform/shell_words.h"
#include "platform/text.h"
#include "sandbox_support.h"
#include "site_context.h"

namespace vantrel::launcher {
namespace {

using testing::SandboxHome;
using platform::shell_quote;

class StopSandboxTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (!ready()) return;
    testing::connect_to_site(*site, channel, context, {"SandSlurm"});
    slurm = std::make_unique<SystemLauncher>("SandSlurm", site->catalogue["SandSlurm"], context);
    slurm->set_user(site->user_of("SandSlurm"));
    slurm->setup_remote_ssh_keys();
  }

  // Runs `command` on node01 through the login host, as the node key allows.
  comms::CommandOutcome on_node(const std::string& command) {
    return slurm->exec_ssh_cmd(slurm->user(), slurm->active_login_host(),
                               ssh_args_for("ssh -i ~/.ssh/Vantrel -o StrictHostKeyChecking=accept-new node01 " +
                                            shell_quote(command)),
                               "", slurm->hpc_data());
  }

  comms::ChannelContext channel;
  LauncherContext context;
  std::unique_ptr<SystemLauncher> slurm;
};

TEST_F(StopSandboxTest, StoppingAPluginKillsExactlyItsSessionOnTheNode) {
  const std::string job_id = std::to_string(800000 + getpid() % 100000);
  // Two runs as the launch file makes them: a session of their own, its id
  // appended to the job's session file, then the application's processes.
  // Each run's sleeps carry a duration unique to the run, to be found again.
  const std::string tag = std::to_string(7000000 + getpid() % 100000);
  std::string script = "mkdir -p ~/.Vantrel/sessions && rm -f ~/.Vantrel/sessions/" + job_id + "-Session";
  for (const char* run : {"1", "2"}) {
    const std::string body = "ps -o sess= -p $$ | tr -d ' ' >> ~/.Vantrel/sessions/" + job_id +
                             "-Session; sleep " + tag + run + " & sleep " + tag + run + " & wait";
    script += "; setsid bash -c " + shell_quote(body) + " </dev/null >/dev/null 2>&1 & sleep 1";
  }
  script += "; cat ~/.Vantrel/sessions/" + job_id + "-Session";
  auto started = on_node(script);
  ASSERT_EQ(started.rc, 0) << started.err;
  std::istringstream lines(started.out);
  std::string first, second;
  lines >> first >> second;
  ASSERT_FALSE(second.empty()) << started.out;
  ASSERT_NE(first, second);

  auto count_of = [&](const std::string& run) {
    auto listed = on_node("ps -eo sess=,args= | grep -c '[s]leep " + tag + run + "$' || true");
    return listed.out;
  };
  ASSERT_EQ(count_of("1"), "2");
  ASSERT_EQ(count_of("2"), "2");

  Json lab = SystemLauncher::app_status_structure();
  lab.update({{"name", "lab"}, {"app_group", "jupyter"}, {"session_index", 1}});
  Json board = SystemLauncher::app_status_structure();
  board.update({{"name", "board"}, {"app_group", "tensorboard"}, {"session_index", 2}});
  Json record = comms::RemoteCommunicator::job_cache_structure();
  record.update({{"exec_vnode", {"node01"}}, {"plugins", {"jupyter", "tensorboard"}}, {"apps", {lab, board}}});
  slurm->update_jobs_cache_file(job_id, record);
  slurm->job_status().set_job(job_id, SystemLauncher::_job_status_dict());

  EXPECT_EQ(slurm->stop_plugin_and_apps(job_id, "jupyter"), std::nullopt);

  EXPECT_EQ(count_of("1"), "0");
  EXPECT_EQ(count_of("2"), "2");
  const Json cached = slurm->retrieve_job_info_from_cache_file(job_id);
  EXPECT_EQ(cached["apps"][0]["stopped"], true);
  EXPECT_EQ(cached["apps"][1]["stopped"], false);
  EXPECT_EQ(cached["plugins"], Json({"tensorboard"}));

  // What this test started ends with it.
  on_node("pkill -s " + second + "; rm -f ~/.Vantrel/sessions/" + job_id + "-Session");
  EXPECT_EQ(count_of("2"), "0");
}

// The argument lists a recording TERMINAL received, one per window.
std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& file, size_t expected) {
  std::vector<std::vector<std::string>> calls;
  for (int i = 0; i < 100; ++i) {
    calls.assign(1, {});
    std::istringstream in(testing::read_text(file));
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") calls.emplace_back();
      else calls.back().push_back(line);
    }
    calls.pop_back();
    if (calls.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return calls;
}

TEST_F(StopSandboxTest, TheTerminalCommandReachesTheLoginHostAndTheNode) {
  const auto terminal = site->path() / "record-terminal";
  testing::write_text(terminal, "#!/bin/bash\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.calls\"; done\n"
                                "echo --end-- >> \"$0.calls\"\n");
  std::filesystem::permissions(terminal, std::filesystem::perms::owner_all);
  setenv("TERMINAL", terminal.c_str(), 1);
  const std::string server = slurm->resolve(slurm->active_login_host());
  EXPECT_EQ(slurm->launch_terminal(slurm->user(), server, platform::current_environment(), {}, "1"), std::nullopt);
  EXPECT_EQ(slurm->launch_terminal(slurm->user(), server, platform::current_environment(), {"node01"}, "1"), std::nullopt);
  unsetenv("TERMINAL");
  auto calls = recorded_calls(terminal.string() + ".calls", 2);
  ASSERT_EQ(calls.size(), 2u);

  // Without a terminal: the words after "-e", with `hostname` in place of
  // the interactive shell at the far end.
  auto replay = [&](std::vector<std::string> argv, bool to_node) {
    EXPECT_EQ(argv.at(0), "-e");
    argv.erase(argv.begin());
    if (to_node) {
      auto inner = platform::split_shell_words(argv.back());  // bash -c '<hop>'
      EXPECT_TRUE(inner && inner->size() == 3) << argv.back();
      argv.back() = "bash -c " + shell_quote(inner->at(2) + " hostname");
    } else {
      argv.push_back("hostname");
    }
    // This is the terminal's first contact with the host: accept its key.
    argv.insert(argv.end() - (to_node ? 3 : 2), {"-o", "StrictHostKeyChecking=accept-new"});
    platform::ProcessOptions options;
    options.time_limit_s = 30;
    return platform::run_process(argv, options);
  };
  auto login = replay(calls[0], false);
  EXPECT_EQ(login.rc, 0) << login.err;
  EXPECT_EQ(platform::trim(login.out), "login1");
  auto node = replay(calls[1], true);
  EXPECT_EQ(node.rc, 0) << node.err;
  EXPECT_EQ(platform::trim(node.out), "node01");
}

}  // namespace
}  // namespace vantrel::launcher
