// Local port allocation from the port file, and the remote port and socket
// checks over the recording runner: the exact remote command texts and how
// each site tool answer is read.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "scheduler_rig.h"
#include "listening_child.h"

namespace vantrel::launcher {
namespace {

using testing::SchedulerRig;

// The commands expected below come from these values: projects_home is the prefix of each tool's
// path, cray adds IS_CRAY=1 to port checks on a compute node, and the first dns name is the login
// host asked about such nodes.
Json slurm_record() {
  return {{"name", "Heron"},       {"auth_type", "KAVROKerberos"}, {"dns", {"login1.heron", "login2.heron"}},
          {"scheduler", "Slurm"}, {"projects_home", "/p/app"},    {"cray", 1}};
}

// Wraps an answer as a site tool prints it: the JSON stands between two equal markers, after a
// banner line that the reader has to skip.
std::string marked(const std::string& object) {
  return "Warning: banner\nVantrel-json-token" + object + "Vantrel-json-token\n";
}

class Listener {
 public:
  explicit Listener(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    listen(fd_, 1);
  }
  ~Listener() { close(fd_); }

 private:
  int fd_ = -1;
};

class PortsTest : public ::testing::Test {
 protected:
  // The port file and the domain marker are set before the launcher is built. With this marker,
  // n7.direct.example counts as a node the workstation reaches directly.
  void SetUp() override {
    rig.context.port_file = rig.dir.path() / "local_port.txt";
    rig.context.direct_node_domain_marker = ".direct.example";
    launcher = rig.launcher(slurm_record());
  }
  std::string port_file() { return testing::read_text(rig.context.port_file); }
  // The start port drawn for request i: the last word of its remote text.
  int start_port(size_t i) {
    std::smatch m;
    // The match keeps iterators into the searched string, so the text needs a name and must
    // outlive m.
    const std::string text = rig.remote(i);
    // The optional quote covers commands wrapped in bash -c '...': both "node01 45002'" and
    // "localhost 45002" give 45002.
    EXPECT_TRUE(std::regex_search(text, m, std::regex("(\\d+)'?$"))) << text;
    return std::stoi(m[1]);
  }
  bool host_of(size_t i, const std::string& host) {
    for (const auto& word : rig.runner.requests.at(i).argv)
      if (word == "ana@" + host) return true;
    return false;
  }

  // Declared before the launcher, so it is destroyed after it.
  SchedulerRig rig;
  std::unique_ptr<SystemLauncher> launcher;
};

// The file holds the next port to try. An allocation without a start port reads it, passes over
// held ports and writes back the port it chose plus one.
TEST_F(PortsTest, TheSequenceSkipsHeldPortsAndOnlyGrows) {
  const int base = vantrel::testing::unused_loopback_port();
  // The space and the newline around the number must be tolerated.
  testing::write_text(rig.context.port_file, " " + std::to_string(base) + "\n");
  EXPECT_EQ(launcher->get_next_free_local_port(), base);
  EXPECT_EQ(port_file(), std::to_string(base + 1));
  EXPECT_EQ(launcher->highest_port_used.load(), base);

  {
    // The file says base + 1, which is held here, so the search moves on to base + 2 and stores
    // base + 3.
    Listener held(base + 1);  // a tunnel of another program on the next port
    EXPECT_EQ(launcher->get_next_free_local_port(), base + 2);
    EXPECT_EQ(port_file(), std::to_string(base + 3));
    EXPECT_TRUE(rig.logged(fmt::format("tunnel already exists ({}) -- kill it if you don't need it", base + 1)));
  }

  // Another launcher shares the file but not highest_port_used.
  auto other = rig.launcher(slurm_record());
  // A second launcher starts with its own highest_port_used, so only the file keeps it from
  // handing out the first one's ports again. It takes base + 3 and stores base + 4.
  EXPECT_EQ(other->get_next_free_local_port(), base + 3);

  // A start port asks for that port or above, and not below this launcher's
  // last one; the file stays.
  launcher->highest_port_used = base + 10;
  // The larger of the start port and highest_port_used + 1 wins: base + 5 against base + 11 gives
  // base + 11, and next base + 20 is already above the last port and is taken as it is.
  EXPECT_EQ(launcher->get_next_free_local_port(base + 5), base + 11);
  EXPECT_EQ(launcher->get_next_free_local_port(base + 20), base + 20);
  EXPECT_EQ(port_file(), std::to_string(base + 4));
}

TEST_F(PortsTest, ABadPortFileFailsTheAllocationAndFreesTheLock) {
  // An empty file, plain letters, a number with a letter after it, and a number above the highest
  // port, 65535.
  for (const char* content : {"", "abc", "13333x", "70000"}) {
    testing::write_text(rig.context.port_file, content);
    EXPECT_THROW(launcher->get_next_free_local_port(), platform::JsonFileError) << content;
    // The lock is shared beyond one launcher, so an exception that left it locked would block
    // later allocations. The assertion stops the test before it could unlock a lock it didn't get.
    ASSERT_TRUE(port_check_lock().try_lock());
    port_check_lock().unlock();
  }
  std::filesystem::remove(rig.context.port_file);
  EXPECT_THROW(launcher->get_next_free_local_port(), platform::JsonFileError);
  // None of the failed attempts may count as a port in use.
  EXPECT_EQ(launcher->highest_port_used.load(), 0);
}

TEST_F(PortsTest, FreeRemotePortAsksTheLoginHostAboutTheNode) {
  rig.runner.answer(0, marked(R"({"port": 45002})"));
  EXPECT_EQ(launcher->get_free_remote_port("node01", false).port, 45002);
  // The start port is drawn anew for each request, so the test reads it back from the command and
  // checks only its range, both ends included.
  const int s = start_port(0);
  EXPECT_GE(s, 40000);
  EXPECT_LE(s, 50000);
  EXPECT_EQ(rig.remote(0), fmt::format("bash -c 'IS_CRAY=1 /p/app/datools/utils/get-free-port.sh node01 {}'", s));
  EXPECT_TRUE(host_of(0, "login1.heron"));
  EXPECT_TRUE(rig.logged("Finding free remote port on node 'node01' for system 'Heron'."));

  // Login-node jobs and nodes the workstation reaches directly: "localhost".
  rig.runner.answer(0, marked(R"({"port": "45003"})"));
  // The tool may give the port as a number or as text; "45003" must be read as 45003.
  EXPECT_EQ(launcher->get_free_remote_port("login1.heron", true).port, 45003);
  EXPECT_EQ(rig.remote(1), fmt::format("/p/app/datools/utils/get-free-port.sh localhost {}", start_port(1)));
  rig.runner.answer(0, marked(R"({"port": 45004})"));
  EXPECT_EQ(launcher->get_free_remote_port("n7.direct.example", false).port, 45004);
  EXPECT_EQ(rig.remote(2), fmt::format("/p/app/datools/utils/get-free-port.sh localhost {}", start_port(2)));
  EXPECT_TRUE(host_of(2, "login1.heron"));
}

TEST_F(PortsTest, AnUnusableAnswerFallsBackToTheStartPort) {
  struct Case {
    std::string output;
    const char* logged;
  };
  // No markers, an answer without a port, and a port that isn't a number. Each must still yield a
  // usable port, namely the start port that was sent to the tool.
  const Case cases[] = {
      {"{\"port\": 45002}", "get-free-port.sh failed: defaulting to start_port ("},  // no markers
      {marked(R"({"node": "x"})"), "get-free-port.sh failed: defaulting to start_port ("},
      {marked(R"({"port": "many"})"), "could not parse output from get_free_port ... "},
  };
  // i numbers both the cases and the recorded requests, so this holds only while each call sends
  // exactly one request.
  for (size_t i = 0; i < std::size(cases); ++i) {
    rig.runner.answer(0, cases[i].output);
    const int port = launcher->get_free_remote_port("node01", false).port;
    EXPECT_EQ(port, start_port(i)) << cases[i].output;
    EXPECT_TRUE(rig.logged(cases[i].logged)) << cases[i].output;
  }
}

TEST_F(PortsTest, ARefusedNodeIsReportedAndAHostileOneNeverAsked) {
  rig.runner.answer(255, "", "ssh: connect to host node01 port 22: Connection refused");
  const FreeRemotePort refused = launcher->get_free_remote_port("node01", false);
  EXPECT_TRUE(refused.unreachable);
  EXPECT_EQ(refused.error, "ssh: connect to host node01 port 22: Connection refused");
  // A RemotePortCheck carries ssh's message in unreachable itself, while a FreeRemotePort has a
  // flag and a separate error text.
  EXPECT_EQ(launcher->is_remote_port_free("node01", "45001", "77").unreachable,
            "ssh: connect to host node01 port 22: Connection refused");
  // Another failure is no answer, not an unreachable node.
  rig.runner.answer(255, "", "Permission denied");
  const RemotePortCheck denied = launcher->is_remote_port_free("node01", "45001", "77");
  EXPECT_FALSE(denied.held);
  EXPECT_FALSE(denied.unreachable);

  const size_t asked = rig.count();
  // ssh would take a name that begins with "-" as an option, and this one would run a command on
  // the workstation. The name must be turned down before a command line is built, which the
  // unchanged request count at the end confirms.
  const FreeRemotePort hostile = launcher->get_free_remote_port("-oProxyCommand=touch /tmp/x", false);
  EXPECT_FALSE(hostile.unreachable);
  EXPECT_EQ(hostile.error, "Refusing node name '-oProxyCommand=touch /tmp/x': not a plain host name.");
  EXPECT_FALSE(launcher->is_remote_port_free("-oProxyCommand=x", "45001", "77").held);
  EXPECT_FALSE(launcher->is_unix_socket_in_use("77", "/tmp/s", "node01;reboot"));
  EXPECT_EQ(rig.count(), asked);
}

// The tool is asked to start its search at the port in question. If it returns the same port, that
// port is free; if it returns another, the port is held. For 45001, the answer 45002 means held,
// as a number or as text.
TEST_F(PortsTest, RemotePortHeldWhenTheScriptOffersAnother) {
  struct Case {
    std::string answer;
    bool held;
  };
  const Case cases[] = {
      {marked(R"({"port": 45001})"), false},
      {marked(R"({"port": 45002})"), true},
      {marked(R"({"port": "45002"})"), true},
      {marked(R"({"other": 1})"), false},
      {marked(R"({"port": [1]})"), false},
  };
  for (const auto& c : cases) {
    rig.runner.answer(0, c.answer);
    EXPECT_EQ(launcher->is_remote_port_free("node01", "45001", "77").held, c.held) << c.answer;
  }
  EXPECT_EQ(rig.remote(0), "bash -c 'IS_CRAY=1 /p/app/datools/utils/get-free-port.sh node01 45001'");
  EXPECT_TRUE(host_of(0, "login1.heron"));
  EXPECT_TRUE(rig.logged("Checking if remote port '45001' on 'node01' is in use."));
  EXPECT_TRUE(rig.logged("get-free-port.sh failed: Assuming port '45001' is in use"));
  EXPECT_TRUE(rig.logged("could not parse output from get_free_port ... "));

  // A login-node job asks the node itself, on every attempt.
  const size_t before = rig.count();
  // The first attempt fails and the second answers, so two requests are recorded, and both must go
  // to login2.heron. A different login host would report on its own ports.
  rig.runner.answer(1, "", "timeout");
  rig.runner.answer(0, marked(R"({"port": 45002})"));
  EXPECT_TRUE(launcher->is_remote_port_free("login2.heron", "45001", "HN123456").held);
  EXPECT_EQ(rig.remote(before), "/p/app/datools/utils/get-free-port.sh localhost 45001");
  EXPECT_TRUE(host_of(before, "login2.heron"));
  EXPECT_TRUE(host_of(before + 1, "login2.heron"));

  // A port text with shell syntax stays one word.
  rig.runner.answer(0, marked(R"({"port": 1})"));
  launcher->is_remote_port_free("node01", "1;reboot", "77");
  // Quoted twice: the port becomes '1;reboot', then each of its quotes turns into '\'' inside the
  // bash -c '...' text. With one layer missing, the semicolon would start a second command.
  EXPECT_EQ(rig.remote(rig.count() - 1),
            "bash -c 'IS_CRAY=1 /p/app/datools/utils/get-free-port.sh node01 '\\''1;reboot'\\'''");
}

TEST_F(PortsTest, SocketAnswers) {
  struct Case {
    std::string answer;
    bool in_use;
    const char* logged;
  };
  // Only 1 means in use. Any other number, or output without markers, counts as not in use and is
  // logged with what was read, {} when there was nothing to read.
  const Case cases[] = {
      {marked(R"({"socket": 1})"), true, "Socket file '/tmp/j.sock' is in use."},
      {marked(R"({"socket": 0})"), false, "Socket file '/tmp/j.sock' is not in use."},
      {marked(R"({"socket": 2})"), false,
       "Return '{\\\"socket\\\":2}' was not a 0 or 1 from command: /p/app/datools/utils/is-socket-in-use.sh "
       "node01 /tmp/j.sock."},  // the log escapes the quotes
      {"no answer", false, "Return '{}' was not a 0 or 1 from command"},
  };
  for (const auto& c : cases) {
    rig.runner.answer(0, c.answer);
    EXPECT_EQ(launcher->is_unix_socket_in_use("77", "/tmp/j.sock", "node01"), c.in_use) << c.answer;
    EXPECT_TRUE(rig.logged(c.logged)) << c.answer;
  }
  EXPECT_EQ(rig.remote(0), "/p/app/datools/utils/is-socket-in-use.sh node01 /tmp/j.sock");
  EXPECT_TRUE(host_of(0, "login1.heron"));

  rig.runner.answer(0, marked(R"({"socket": 0})"));
  launcher->is_unix_socket_in_use("77", "/tmp/my sock$(reboot)", "n7.direct.example");
  // The space and $(reboot) must reach the tool as literal text in one argument, so the path is
  // quoted for the remote shell.
  EXPECT_EQ(rig.remote(rig.count() - 1), "/p/app/datools/utils/is-socket-in-use.sh localhost '/tmp/my sock$(reboot)'");
  EXPECT_TRUE(host_of(rig.count() - 1, "n7.direct.example"));
}

TEST_F(PortsTest, LaunchFileRemoval) {
  launcher->delete_app_launch_file("4242");
  ASSERT_EQ(rig.count(), 1u);
  EXPECT_EQ(rig.remote(0), "rm -f ~/.Vantrel/launch/launch-4242.sh");
  launcher->delete_app_launch_file("1 2;x");
  // Only the file name is quoted, because the remote shell wouldn't expand a quoted ~.
  EXPECT_EQ(rig.remote(1), "rm -f ~/.Vantrel/launch/'launch-1 2;x.sh'");
  launcher->delete_app_launch_file("../../.bashrc");
  // An id with path parts would lead out of the launch folder, so no command is sent and the count
  // stays at 2.
  EXPECT_EQ(rig.count(), 2u);
}

}  // namespace
}  // namespace vantrel::launcher
