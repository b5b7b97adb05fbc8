#pragma once
// A bare TCP client of a server on 127.0.0.1, for tests that must send what
// no HTTP client would: nothing at all, half a head, a head a byte at a
// time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vantrel::testing {

class LoopbackClient {
 public:
  // Connects at once; `connected()` tells whether it worked.
  explicit LoopbackClient(int port) { connect_to(port); }
  // Only the socket, for connect_to() later.
  LoopbackClient() = default;

  bool connect_to(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return connected_;
  }
  ~LoopbackClient() { close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send_text(const std::string& text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // What arrives until the server closes the connection or `limit` passes
  // (closed() then says which).
  std::string read_until_closed(std::chrono::milliseconds limit) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = socket(AF_INET, SOCK_STREAM, 0);
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace vantrel::testing
