// The user's own connections to 6001 are held to the same sizes on every
// request they carry: a later head that never ends, a body sent without a
// length, and a request without the token each end the connection.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>

#include "guard_support.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

std::size_t answers_in(const std::string& text) {
  std::size_t n = 0;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

class KeptAliveLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { service = start_service(home.path()); }

  std::string request(const std::string& method, const std::string& path, const std::string& headers = "") const {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:6001\r\nX-Vantrel-Token: " + service->token() +
           "\r\n" + headers;
  }

  TempDir home;
  std::unique_ptr<ServiceProcess> service;
};

// Header lines sent for as long as the server reads them (up to 4 s or
// 256 MiB): without a cap on later heads the program kept every line.
TEST_F(KeptAliveLimitsTest, ALaterHeadThatKeepsGrowingGets431AndMemoryStaysFlat) {
  const std::size_t before_kib = resident_kib(service->pid());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(6001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string first = request("GET", "/platform") + "\r\n" + request("GET", "/platform");
  ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::string lines;
  for (int i = 0; lines.size() < 64 * 1024; ++i) lines += "X-Grow-" + std::to_string(i) + ": " + std::string(1000, 'g') + "\r\n";
  std::size_t sent = 0;
  std::string answers;
  char buffer[4096];
  bool closed = false;
  for (auto end = std::chrono::steady_clock::now() + 4s;
       !closed && sent < 256u << 20 && std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) answers.append(buffer, static_cast<std::size_t>(n));
      closed = n == 0 || (n < 0 && errno != EAGAIN);
    } else {
      ssize_t n = send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      closed = n < 0 && errno != EAGAIN;
      sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  for (pollfd p{fd, POLLIN, 0}; !closed && poll(&p, 1, 5000) == 1;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answers.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  EXPECT_EQ(status_of(answers), 200) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 431 "), std::string::npos) << answers;
  EXPECT_EQ(answers_in(answers), 2u) << answers;
  EXPECT_LT(sent, 64u << 20) << "the program went on reading the head";
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine, so the resident size
  // of its build says nothing about what the request held.
  EXPECT_LT(resident_kib(service->pid()), before_kib + 8 * 1024) << "from " << before_kib << " KiB";
#endif
  EXPECT_EQ(status_of(raw_exchange(6001, api_request("GET", "/platform", service->token()))), 200);
}

std::string chunked(std::size_t bytes, char fill) {
  std::string body;
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t size = std::min<std::size_t>(left, 4096);
    char head[16];
    std::snprintf(head, sizeof head, "%zx\r\n", size);
    body += head + std::string(size, fill) + "\r\n";
    left -= size;
  }
  return body + "0\r\n\r\n";
}

// POST /smartq/filter reads a few fields (64 KiB). A chunked body used to
// be read whole, whatever its size.
TEST_F(KeptAliveLimitsTest, AChunkedBodyIsHeldToItsRouteLimit) {
  const std::string headers = "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = request("GET", "/platform", "Connection: close\r\n\r\n");
  std::string answer = raw_exchange(6001, request("POST", "/smartq/filter", headers) + chunked(65 * 1024, ' ') + next);
  EXPECT_EQ(status_of(answer), 413) << answer;
  EXPECT_NE(answer.find("\"The request body is larger than the 64 KiB that POST /smartq/filter takes.\""),
            std::string::npos)
      << answer;
  EXPECT_EQ(answers_in(answer), 1u) << "the connection went on after the refusal: " << answer;
  // The access log says what was answered, not what the library would have.
  const std::string logged = "\"POST /smartq/filter HTTP/1.1\" 413";
  for (int i = 0; i < 100 && service->output().find(logged) == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(service->output().find(logged), std::string::npos) << service->output();

  // Within the limit the route reads it (and says what it thinks of it).
  answer = raw_exchange(6001, request("POST", "/smartq/filter", headers) + chunked(2, ' ') + next);
  EXPECT_NE(status_of(answer), 413) << answer;
  EXPECT_NE(status_of(answer), 0) << answer;
  EXPECT_EQ(answers_in(answer), 2u) << answer;
}

TEST_F(KeptAliveLimitsTest, ARequestWithoutTheTokenGetsOneAnswerAndTheConnectionEnds) {
  const std::string stranger = "GET /platform HTTP/1.1\r\nHost: 127.0.0.1:6001\r\n\r\n";
  const std::string answer = raw_exchange(6001, stranger + "GET /ui/index.html HTTP/1.1\r\nHost: 127.0.0.1:6001\r\n\r\n");
  EXPECT_EQ(status_of(answer), 403) << answer;
  EXPECT_EQ(answers_in(answer), 1u) << answer;
}

}  // namespace
}  // namespace vantrel::testing
