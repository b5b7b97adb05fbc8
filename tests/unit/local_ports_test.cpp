// The workstation's tunnel ports: the port file written at start-up and the
// tests whether a port is taken, against real processes and sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "comms/jobs_cache.h"
#include "fake_command_runner.h"
#include "launcher/local_ports.h"
#include "logs/log_system.h"
#include "test_support.h"

extern char** environ;

namespace vantrel::launcher {
namespace {

using platform::Json;
using platform::Platform;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A process whose arguments are `extra` after "sh -c 'read x'": it waits
// on a pipe, so it ends when the pipe closes and leaves nothing behind.
class ProcessWithArguments {
 public:
  // After -c, the shell takes the first extra word as $0 and the rest as its parameters. It never
  // acts on them, yet they appear on its command line, so the process looks like an ssh tunnel
  // without opening one.
  explicit ProcessWithArguments(const std::vector<std::string>& extra) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::vector<std::string> words = {"/bin/sh", "-c", "read x"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers refer into words, which must not change from here until the spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // If the child kept its own copy of the write end, its read would never see the end of the
    // pipe and it would not exit.
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    // This open end keeps the process alive until the destructor closes it.
    input_ = fds[1];
    // The arguments are in /proc once the child has exec'd.
    for (int i = 0; i < 200 && read_text("/proc/" + std::to_string(pid_) + "/cmdline").find("read x") == std::string::npos; ++i)
      usleep(10000);
  }
  // Closing the pipe ends the shell's read and so the shell. Waiting first would never return.
  ~ProcessWithArguments() {
    close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// A socket listening on 127.0.0.1 at a port the kernel picks.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, which leaves the choice to the kernel; getsockname then
    // tells which port it was.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    listen(fd_, 1);
  }
  ~LoopbackListener() { close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

TEST(LocalPortFile, NextPortIsOneAboveTheBaseAndEveryCachedPort) {
  struct Case {
    const char* cache;
    const char* expected;
  };
  // The second case holds 13340, an empty text and "13350" as text: digits in a string count as a
  // number, the empty one is passed over, and the highest plus one gives 13351. Systems without
  // jobs and apps without a port add nothing.
  const Case cases[] = {
      {R"({"A": {}})", "13333"},
      {R"({"A": {"1": {"apps": [{"local_port": 13340}, {"local_port": ""}]}},
           "B": {"2": {"apps": [{"local_port": "13350"}]}, "3": {"apps": [{}]}}, "C": {}})",
       "13351"},
      // Ports below the base never lower the sequence.
      {R"({"A": {"1": {"apps": [{"local_port": 8000}]}}})", "13333"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir.path() / "jobs_cache.json", c.cache);
    // An old file with a higher number must be replaced, neither kept nor counted.
    write_text(dir.path() / "local_port.txt", "99999\n");
    create_local_port_file(dir.path() / "jobs_cache.json", dir.path() / "local_port.txt");
    EXPECT_EQ(read_text(dir.path() / "local_port.txt"), c.expected) << c.cache;
  }
}

TEST(LocalPortFile, AnUnreadableJobsCacheStopsTheStart) {
  TempDir dir;
  // A missing cache must not pass for an empty one, which would give 13333 even if cached jobs
  // already used that port.
  EXPECT_THROW(create_local_port_file(dir.path() / "missing.json", dir.path() / "local_port.txt"),
               platform::JsonFileError);
}

TEST(TunnelPorts, ForwardArgumentsMatchThePortExactly) {
  struct Case {
    std::vector<std::string> arguments;
    bool forwards;
  };
  // Only the local side of an -L argument counts, joined to the option or as the next word, with
  // or without a bind address. The false cases are a longer number that starts with 13333, the
  // port on the far side, a reverse forward, a spec without -L and an -L with nothing after it.
  const Case cases[] = {
      {{"ssh", "-L", "13333:localhost:8888", "node01"}, true},
      {{"ssh", "-L13333:localhost:8888"}, true},
      {{"ssh", "-L", "127.0.0.1:13333:node01:8888"}, true},
      {{"ssh", "-L", "133331:localhost:8888"}, false},
      {{"ssh", "-L", "13334:localhost:13333"}, false},
      {{"ssh", "-R", "13333:localhost:8888"}, false},
      {{"ssh", "13333:localhost:8888"}, false},
      {{"ssh", "-L"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& a : c.arguments) shown += a + " ";
    EXPECT_EQ(arguments_forward_port(c.arguments, 13333), c.forwards) << shown;
  }
}

// Behind the program's listener, the tunnel is known by its socket.
TEST(TunnelPorts, SocketForwardsMatchThePathExactly) {
  const std::string socket = "/run/user/1000/vantrel/13333.sock";
  struct Case {
    std::vector<std::string> arguments;
    bool forwards;
  };
  // The path has to be followed directly by a colon and a target. One letter more or less in the
  // path does not match, and neither does the path alone after -L.
  const Case cases[] = {
      {{"ssh", "-o", "StreamLocalBindUnlink=yes", "-L", socket + ":127.0.0.1:8888", "node01"}, true},
      {{"ssh", "-L" + socket + ":/tmp/app.sock"}, true},
      {{"ssh", "-L", socket + "x:127.0.0.1:8888"}, false},
      {{"ssh", "-L", "/run/user/1000/vantrel/13333.so:127.0.0.1:8888"}, false},
      {{"ssh", "-R", socket + ":127.0.0.1:8888"}, false},
      {{"ssh", "-L", socket}, false},
      {{"ssh", socket + ":127.0.0.1:8888"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& a : c.arguments) shown += a + " ";
    EXPECT_EQ(arguments_forward_socket(c.arguments, socket), c.forwards) << shown;
    // The socket's name contains 13333, but that must not make it look like a forward of the TCP
    // port.
    EXPECT_FALSE(arguments_forward_port(c.arguments, 13333)) << shown;
  }
  TempDir dir;
  const std::filesystem::path path = dir.path() / "13333.sock";
  // No socket file is created and nothing listens, so the process can only be found by its
  // arguments.
  ProcessWithArguments forwarding({"-L", path.string() + ":127.0.0.1:22"});
  const auto found = processes_forwarding_socket(path);
  // Stops the test here if nothing was found, because found[0] is read next.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(process_forwards_socket(found[0], path));
  EXPECT_TRUE(processes_forwarding_socket(dir.path() / "13334.sock").empty());
}

TEST(TunnelPorts, AProcessForwardingThePortOrAListenerTakesIt) {
  LoopbackListener listener;
  const int port = listener.port;
  // Near the listener the kernel's ports are free, unless another process
  // of this machine happens to take one meanwhile.
  const int forwarded = port + 1, near_miss = port + 2;
  // Both ports have to start out free, so that a later "taken" can only come from the processes
  // started below.
  ASSERT_FALSE(is_tunnel_running(forwarded, Platform::Linux));
  ASSERT_FALSE(is_tunnel_running(near_miss, Platform::Linux));

  ProcessWithArguments two_words({"-L", std::to_string(forwarded) + ":localhost:22"});
  // For a listener on 40000 the near miss is 40002 and this argument reads -L400021, which must
  // not count as 40002. This process inherits the open pipe end of two_words and so must end
  // before it; destruction in reverse order of declaration sees to that.
  ProcessWithArguments longer_port({"-L" + std::to_string(near_miss) + "1:localhost:22"});
  EXPECT_TRUE(proc_has_forward(forwarded));
  // Nothing listens on this port, so the arguments of two_words alone make it count as taken. For
  // the listener's own port below it is the other way round.
  EXPECT_TRUE(is_tunnel_running(forwarded, Platform::Linux));
  EXPECT_FALSE(is_tunnel_running(near_miss, Platform::Linux));

  EXPECT_TRUE(loopback_port_taken(port));
  EXPECT_TRUE(is_tunnel_running(port, Platform::Linux));
}

TEST(TunnelPorts, WindowsReadsTheLocalAddressesOfNetstat) {
  const std::string text = read_text(std::string(VANTREL_TEST_FIXTURES) + "/netstat/windows-netstat-an.txt");
  // With an empty text every case expecting false would pass without testing anything.
  ASSERT_FALSE(text.empty());
  struct Case {
    int port;
    bool listed;
  };
  const Case cases[] = {
      {13333, true}, {135, true}, {13336, true}, {1900, true}, {500, true},
      {1333, false},   // only a prefix of 13330 and 13333
      {443, false},    // a foreign address
      {0, false},      // the foreign ports of listeners
      {13334, false},
  };
  for (const auto& c : cases) EXPECT_EQ(netstat_lists_port(text, c.port), c.listed) << c.port;

  TempDir dir;
  // The log goes to the temporary folder so that the message about the failed command can be read
  // back at the end.
  logs::log_system().configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
  testing::RecordingCommandRunner runner;
  runner.answer(0, text);
  EXPECT_TRUE(is_tunnel_running(13333, Platform::Windows, runner));
  EXPECT_EQ(runner.line(0), "netstat -an");
  // A netstat that fails counts as no tunnel: the error is logged and not thrown.
  runner.answer(1, "", "netstat: not found");
  EXPECT_FALSE(is_tunnel_running(13333, Platform::Windows, runner));
  EXPECT_NE(read_text(dir.path() / "logs" / "combined.log").find("exception processing  netstat -n"), std::string::npos);
}

TEST(TunnelPorts, MacReadsTheArgumentsThatPsLists) {
  testing::RecordingCommandRunner runner;
  // Each line is one process's whole command. The sshd line has no forward and must not hide the
  // tunnel on the line after it.
  runner.answer(0, "/usr/sbin/sshd -D\n/usr/bin/ssh -N -L 13333:localhost:8888 ana@login1\n");
  EXPECT_TRUE(is_tunnel_running(13333, Platform::Darwin, runner));
  // The ww keeps ps from cutting long commands at the screen width, which could lose the -L part,
  // and the empty title after command= leaves out the header line.
  EXPECT_EQ(runner.line(0), "/bin/ps -axww -o command=");
  EXPECT_FALSE(arguments_forward_port({"/usr/bin/ssh", "-N", "-L", "13334:localhost:8888"}, 13333));
}

}  // namespace
}  // namespace vantrel::launcher
