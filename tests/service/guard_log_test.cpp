// What the running program writes about hostile or secret-bearing requests,
// and who else may listen on its ports.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "guard_support.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The program this test started: the test thread's only child.
std::string child_pid() {
  std::string pid = read_text("/proc/self/task/" + std::to_string(gettid()) + "/children");
  return pid.substr(0, pid.find(' '));
}

size_t resident_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

class GuardLogTest : public ::testing::Test {
 protected:
  void SetUp() override { service = start_service(home.path()); }
  std::string combined() const { return read_text(home.path() / ".Vantrel" / "logs" / "combined.log"); }
  // Waits until the console shows `needle` (records reach it asynchronously
  // to the answer).
  bool console_shows(const std::string& needle) {
    for (int i = 0; i < 100; ++i) {
      if (service->output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir home;
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(GuardLogTest, SecretsAndControlCharactersNeverReachTheLogOrConsole) {
  const std::string token = service->token();
  EXPECT_EQ(status_of(raw_exchange(6001, api_request("POST", "/gateway-sign-in", token, "{}"))), 200);
  EXPECT_EQ(status_of(raw_exchange(6001, api_request("GET", "/?jwt=JWTCANARY", ""))), 302);
  // A form-encoded sign-in (what `curl --data` sends).
  raw_exchange(6001, api_request("POST", "/get-ticket", token, "username=bob&password=PWCANARY&passcode=PCCANARY",
                                 "Content-Type: application/x-www-form-urlencoded\r\n"));
  // Refused requests whose targets try to set the terminal title and forge
  // a line: raw control bytes, then the percent-encoded form a second later
  // (one refusal a second reaches the log).
  EXPECT_EQ(status_of(raw_exchange(6001, api_request("GET", "/a\x1b]0;pwned\x07\x1b[2Jb", ""))), 403);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(status_of(raw_exchange(6001, api_request("GET", "/%1b]0;pwned%07%0a[critical]%20FAKE", ""))), 403);
  ASSERT_TRUE(console_shows("%1b]0;pwned%07%0a[critical]%20FAKE")) << service->output();

  const std::string console = service->output();
  const std::string log = combined();
  for (const std::string& text : {console, log}) {
    for (const char* secret : {"JWTCANARY", "PWCANARY", "PCCANARY", token.c_str()})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
    EXPECT_NE(text.find("GET /?jwt=*** HTTP/1.1"), std::string::npos) << text;
    EXPECT_NE(text.find("POST /get-ticket HTTP/1.1"), std::string::npos) << text;
  }
  EXPECT_NE(console.find("/a\\x1b]0;pwned\\x07\\x1b[2Jb"), std::string::npos) << console;
  for (const auto& line : lines_of(console)) EXPECT_NE(line.rfind("[critical] FAKE", 0), 0u) << line;
}

TEST_F(GuardLogTest, RefusedFloodIsLoggedOnceASecondAndMemoryStaysFlat) {
  const std::string refused = api_request("GET", "/platform", "");
  raw_exchange(6001, refused);
  std::this_thread::sleep_for(300ms);
  size_t before_kib = resident_kib(child_pid());
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8000; ++i) ASSERT_EQ(status_of(raw_exchange(6001, refused)), 403) << i;
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(1100ms);
  raw_exchange(6001, refused);  // reports what the last second held back
  ASSERT_TRUE(console_shows("not logged since the last one"));

  std::string log = combined();
  size_t logged = count_of(log, "GET /platform HTTP/1.1\\\" 403");
  EXPECT_GE(logged, 2u);
  EXPECT_LE(logged, static_cast<size_t>(seconds) + 4) << "in " << seconds << " s";
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine, so the resident size
  // of its build says nothing about what the queues hold.
  EXPECT_LT(resident_kib(child_pid()), before_kib + 30 * 1024) << "from " << before_kib << " KiB";
#endif
}

TEST_F(GuardLogTest, ListeningSocketsShareTheirPortWithNoOne) {
  for (int port : {6001, 6002}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int error = errno;
    close(fd);
    EXPECT_EQ(bound, -1) << "a second socket bound " << port;
    EXPECT_EQ(error, EADDRINUSE) << port;
  }
}

}  // namespace
}  // namespace vantrel::testing
