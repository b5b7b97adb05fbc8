#pragma once
// Requests written byte for byte on a fresh connection, so that tests can
// send what no well-behaved client would: a forged or missing Host header,
// control characters in the target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vantrel::testing {

// Sends `request` to 127.0.0.1:`port` and returns what came back until the
// peer closed, `limit` ran out, or (with `head_only`) the header ended.
inline std::string raw_exchange(int port, const std::string& request, bool head_only = false,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
      if (head_only && answer.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  close(fd);
  return answer;
}

// The status code of an HTTP answer, 0 when there was none.
inline int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

}  // namespace vantrel::testing
