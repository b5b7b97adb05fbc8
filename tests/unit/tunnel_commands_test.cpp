/*
 * Checks the ssh and plink command lines that open a tunnel and the shell script that is launched
 * at its far end. compute_node_ends and facts each return a complete set of inputs, and a test
 * changes only the fields it is about. joined flattens an argument list so that the whole command,
 * order included, is compared at once. The last test runs the generated script in bash, because
 * comparing text cannot show what a shell does with hostile values.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "launcher/tunnel_commands.h"
#include "platform/process.h"
#include "platform/shell_words.h"
#include "test_support.h"

namespace vantrel::launcher {
namespace {

// The login and node options differ so that an expected command shows which set went to which hop.
// An empty node turns the same values into a login node tunnel.
TunnelEnds compute_node_ends() {
  TunnelEnds ends;
  ends.ssh_path = "/usr/bin/ssh";
  ends.user = "sbxuser";
  ends.host_address = "10.213.0.11";
  ends.login_options = {"-o", "StrictHostKeyChecking=accept-new"};
  ends.node_options = {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"};
  ends.local_port = 13333;
  ends.local_socket = "/run/user/1000/vantrel/13333.sock";
  ends.forward_target = "127.0.0.1:45001";
  ends.node = "node01";
  ends.node_key = "/home/u/.ssh/.SandSlurm-hpc-key";
  ends.remote_command = "$HOME/.Vantrel/launch/launch-'42'.sh";
  return ends;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

TEST(TunnelCommands, ComputeNodeTunnelGoesThroughTheLoginHostWithTheNodeKey) {
  EXPECT_EQ(joined(openssh_tunnel_argv(compute_node_ends())),
            "/usr/bin/ssh -o ExitOnForwardFailure=yes -o StreamLocalBindUnlink=yes -L "
            "/run/user/1000/vantrel/13333.sock:127.0.0.1:45001 -o StrictHostKeyChecking=no -o "
            "UserKnownHostsFile=/dev/null -o ProxyCommand='/usr/bin/ssh' '-o' 'StrictHostKeyChecking=accept-new' "
            "'-W' 'node01:22' '--' 'sbxuser@10.213.0.11' -i /home/u/.ssh/.SandSlurm-hpc-key "
            "-- sbxuser@10.213.0.11 $HOME/.Vantrel/launch/launch-'42'.sh");
}

TEST(TunnelCommands, LoginNodeJumpTerminalAndMacOptions) {
  TunnelEnds ends = compute_node_ends();
  ends.node = "";
  ends.jump_address = "10.0.0.9";
  ends.force_tty = true;
  ends.platform = platform::Platform::Darwin;
  ends.forward_target = "/home/u/.Vantrel/.sockets/a.sock";
  // -J, -tt and -k come from the jump address, force_tty and Darwin. With no node there is no
  // proxy or node key, and login_options are used directly.
  EXPECT_EQ(joined(openssh_tunnel_argv(ends)),
            "/usr/bin/ssh -J 10.0.0.9 -tt -o ExitOnForwardFailure=yes -o StreamLocalBindUnlink=yes -L "
            "/run/user/1000/vantrel/13333.sock:/home/u/.Vantrel/.sockets/a.sock -k "
            "-o ControlPath=none -o StrictHostKeyChecking=accept-new -- sbxuser@10.213.0.11 "
            "$HOME/.Vantrel/launch/launch-'42'.sh");
}

TEST(TunnelCommands, ProxyCommandQuotesEveryWordForTheShellThatRunsIt) {
  TunnelEnds ends = compute_node_ends();
  ends.ssh_path = "/opt/my tools/ssh";
  ends.login_options = {"-F", "/home/u/odd $dir/config"};
  const std::string proxy = proxy_command(ends);
  // Splitting as a shell would must give back the original words: without quotes the blank in "my
  // tools" would split the path and $dir would be expanded.
  auto words = platform::split_shell_words(proxy);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"/opt/my tools/ssh", "-F", "/home/u/odd $dir/config", "-W",
                                               "node01:22", "--", "sbxuser@10.213.0.11"}));
}

// Windows has no socket behind a listener of ours: ssh (or plink) listens
// on the port itself, always on the loopback address written out.
TEST(TunnelCommands, WindowsFormsListenOnLoopbackPorts) {
  TunnelEnds ends = compute_node_ends();
  ends.platform = platform::Platform::Windows;
  ends.local_socket = "";
  ends.node = "";
  EXPECT_EQ(joined(openssh_tunnel_argv(ends)),
            "/usr/bin/ssh -o ExitOnForwardFailure=yes -L 127.0.0.1:13333:127.0.0.1:45001 -o ControlPath=none -o "
            "StrictHostKeyChecking=accept-new -- sbxuser@10.213.0.11 $HOME/.Vantrel/launch/launch-'42'.sh");
  ends.node = "node01";
  ends.ssh_path = "C:/kit/plink.exe";
  // With plink the way has two legs: the first listens on 13334 and forwards to node01:22, and the
  // second logs in through that port and forwards 13333 to 45001 on the node. Both calls must get
  // the same port.
  EXPECT_EQ(joined(plink_first_leg_argv(ends, 13334)),
            "C:/kit/plink.exe -L 127.0.0.1:13334:node01:22 -agent -batch -l sbxuser 10.213.0.11");
  EXPECT_EQ(joined(second_leg_argv("C:/ssh/ssh.exe", ends, 13334)),
            "C:/ssh/ssh.exe -i /home/u/.ssh/.SandSlurm-hpc-key -p 13334 -o ExitOnForwardFailure=yes -L "
            "127.0.0.1:13333:127.0.0.1:45001 -o ServerAliveInterval=60 -o ServerAliveCountMax=5 -o StrictHostKeyChecking=no "
            "-o UserKnownHostsFile=/dev/null -- sbxuser@127.0.0.1 $HOME/.Vantrel/launch/launch-'42'.sh");
}

LaunchFileFacts facts(std::string command) {
  LaunchFileFacts f;
  f.job_id = "42";
  f.bashrc_path = "/p/home/.bashrc";
  f.projects_home = "/p/projects";
  f.health_log = "/home/sbxuser/.Vantrel/logs/remote_env_check_42.json";
  f.port_option = "-p '45001'";
  f.command = std::move(command);
  return f;
}

TEST(LaunchFile, LinesOfAComputeNodeLaunch) {
  // The backslash before $HOME is dropped in the file, so the shell that runs the file expands it.
  // The health check ends in & so that it does not hold up the command.
  EXPECT_EQ(launch_file_text(facts("a.sh \\$HOME")),
            "#!/bin/bash -l\n"
            "export SHELL=/bin/bash\n"
            "ps -o sess= -p $$ | tr -d ' ' >> ~/.Vantrel/sessions/'42'-Session\n"
            ". /p/home/.bashrc\n"
            "while IFS= read -r var || [ -n \"$var\" ]; do [[ \"$var\" == *=* ]] && export -- \"$var\" 2>/dev/null; "
            "done < ~/.Vantrel/env/'42'.txt;\n"
            "python /p/projects/datools/utils/remote-env-health-check.py --log_file "
            "/home/sbxuser/.Vantrel/logs/remote_env_check_42.json -p '45001' &\n"
            ". a.sh $HOME\n");
}

TEST(LaunchFile, CommandForms) {
  struct Case {
    std::string command;
    std::string last_line;
  } cases[] = {
      {"a.sh; b.sh", "a.sh; b.sh"},
      {"a.sh", ". a.sh\n"},
      {"  . a.sh", "  . a.sh\n"},
  };
  // A lone script is sourced, so it runs in the shell that holds the exports; a command with ; or
  // one already sourced stays as written.
  for (const auto& c : cases) {
    const std::string text = launch_file_text(facts(c.command));
    EXPECT_EQ(text.substr(text.rfind("&\n") + 2), c.last_line) << c.command;
  }
}

TEST(LaunchFile, PasswordIsReadFromInputAndLoginJobsReadNoEnvironmentFile) {
  LaunchFileFacts f = facts("a.sh");
  f.login_job = true;
  f.reads_password = true;
  f.port_option = "";
  const std::string text = launch_file_text(f);
  EXPECT_NE(text.find("\nIFS= read -r VANTREL_APP_PASSWORD; export VANTREL_APP_PASSWORD\n"), std::string::npos);
  EXPECT_EQ(text.find("~/.Vantrel/env/"), std::string::npos);
  EXPECT_NE(text.find("remote_env_check_42.json &\n"), std::string::npos);
}

// The file's own lines run in a real bash: the session line records this
// run's session only, and environment lines are exported unchanged.
TEST(LaunchFile, RealBashExportsHostileValuesUnchangedAndRecordsItsSession) {
  testing::TempDir home;
  const std::filesystem::path dir = home.path();
  std::filesystem::create_directories(dir / ".Vantrel/sessions");
  std::filesystem::create_directories(dir / ".Vantrel/env");
  const std::string canary = (dir / "canary").string();
  {
    std::ofstream env(dir / ".Vantrel/env/42.txt");
    // A command run from ODD would create the canary. The line without = must be skipped, and LAST
    // has no newline, which makes read fail with the text already in var; the loop's second
    // condition still exports it.
    env << "PLAIN=one\nODD=a b 'c' \"d\" $(touch " << canary << ") `touch " << canary << "` ;x\nnot a variable\n"
        << "LAST=no newline";
  }
  // Field 6 of /proc/PID/stat is the session id, an independent source to compare with what ps
  // recorded.
  LaunchFileFacts f = facts("echo \"[$PLAIN][$ODD][$LAST]\"; cut -d' ' -f6 /proc/$$/stat > " + (dir / "sid").string());
  f.bashrc_path = "/dev/null";
  f.projects_home = "/nonexistent";
  std::ofstream(dir / "launch.sh") << launch_file_text(f);
  platform::ProcessOptions options;
  options.env = std::map<std::string, std::string>{{"HOME", dir.string()}, {"PATH", "/usr/bin:/bin"}};
  options.time_limit_s = 20;
  auto result = platform::run_process({"/bin/bash", (dir / "launch.sh").string()}, options);
  EXPECT_NE(result.out.find("[one][a b 'c' \"d\" $(touch " + canary + ") `touch " + canary + "` ;x][no newline]"),
            std::string::npos)
      << result.out << result.err;
  EXPECT_FALSE(std::filesystem::exists(canary));
  std::ifstream sessions(dir / ".Vantrel/sessions/42-Session");
  std::string line;
  std::getline(sessions, line);
  std::ifstream sid_file(dir / "sid");
  std::string sid;
  sid_file >> sid;
  // Two missing files would otherwise compare as equal empty strings.
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(line, sid);
}

}  // namespace
}  // namespace vantrel::launcher
