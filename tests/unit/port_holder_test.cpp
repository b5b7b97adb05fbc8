// The detached holder of an application's port: how a run of the program
// recognises one, and the holder itself (the vantrel program) on a real port.
#include "launcher/port_holder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/port_owners.h"
#include "test_support.h"

// Passed to posix_spawn so that the holder starts with the test's own environment.
extern char** environ;

namespace vantrel::launcher {
namespace {

using namespace std::chrono_literals;

TEST(PortHolder, ItsArgumentsNameExactlyOnePortAndSocket) {
  const std::filesystem::path socket = "/run/user/1000/vantrel/13333.sock";
  EXPECT_EQ(port_holder_argv("/usr/bin/vantrel", 13333, socket),
            (std::vector<std::string>{"/usr/bin/vantrel", "--hold-port", "13333", "--socket", socket.string()}));
  // Both port and socket must match as whole words: 133331 begins with 13333 but is another port,
  // and the same file name in /tmp is another socket. Each case needs at least three arguments,
  // since the failure message prints the third.
  struct Case {
    std::vector<std::string> arguments;
    bool holds;
  } cases[] = {
      {{"/usr/bin/vantrel", "--hold-port", "13333", "--socket", socket.string()}, true},
      {{"/usr/bin/vantrel", "--hold-port", "133331", "--socket", socket.string()}, false},
      {{"/usr/bin/vantrel", "--hold-port", "13333", "--socket", "/tmp/13333.sock"}, false},
      {{"/usr/bin/vantrel", "--hold-port", "13333"}, false},
      {{"ssh", "-L", socket.string() + ":127.0.0.1:8888"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(arguments_hold_port(c.arguments, 13333, socket), c.holds) << c.arguments[2];
}

TEST(PortHolder, OnlyItsOwnArgumentsAreTaken) {
  // These lists leave out the program name, unlike port_holder_argv's result. A port that isn't a
  // number, a relative socket path and a missing socket each give 2.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"--hold-port", "x", "--socket", "/tmp/a.sock"},
        std::vector<std::string>{"--hold-port", "13333", "--socket", "relative.sock"},
        std::vector<std::string>{"--hold-port", "13333"}})
    EXPECT_EQ(run_port_holder(wrong), 2) << wrong[1];
}

// The vantrel program run as a holder listens on the port, and ends by
// itself once its socket's folder is removed (as with a test's HOME).
TEST(PortHolder, TheProgramHoldsThePortUntilItsFolderIsGone) {
  testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "tunnels";
  std::filesystem::create_directories(folder);
  int port = 0;
  // Takes the first port from 23000 to 23099 without a listener; port stays 0 if there is none,
  // and the next check stops the test.
  for (int candidate = 23000; candidate < 23100 && port == 0; ++candidate)
    if (platform::port_listener(candidate, 0) == platform::PortListener::None) port = candidate;
  ASSERT_NE(port, 0);
  auto argv_words = port_holder_argv(VANTREL_BINARY, port, folder / "a.sock");
  std::vector<char*> argv;
  // The pointers refer into argv_words, which must stay alive and unchanged until the spawn.
  // posix_spawn finds the end of the list by the null pointer.
  for (auto& w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  bool listening = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !listening && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    listening = platform::port_listener(port, pid) == platform::PortListener::Process;
  // A failure here doesn't end the test, because the child must still be stopped and reaped below.
  EXPECT_TRUE(listening) << "the holder does not listen on " << port;

  std::filesystem::remove_all(folder);
  // -1 marks a child not yet reaped: waitpid with WNOHANG returns 0 and leaves status alone while
  // the child runs.
  int status = -1;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  // A holder still running after 10 s is killed and reaped so that it doesn't keep the port.
  // status stays -1, which WIFEXITED rejects, so the expectation below still fails.
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder outlived its folder";
  EXPECT_EQ(platform::port_listener(port, 0), platform::PortListener::None);
}

}  // namespace
}  // namespace vantrel::launcher
