#pragma once
// A tab opening its websocket on 6002, as the UI does after sign-in.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

namespace vantrel::testing {

// Sends the handshake a tab sends, with this start's token as a
// subprotocol, on the connected socket `fd`; true once the upgrade is
// answered (within 10 s).
// `host`: the Host header, the address the tab used.
inline bool tab_connects(int fd, const std::string& token, const std::string& host = "127.0.0.1:6002") {
  const std::string handshake = "GET /connect HTTP/1.1\r\nHost: " + host +
                                "\r\nOrigin: http://127.0.0.1:6001\r\nSec-WebSocket-Protocol: vantrel, vantrel-token-" +
                                token + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(handshake.size()))
    return false;
  std::string answer;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[1024];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer.rfind("HTTP/1.1 101 ", 0) == 0;
}

}  // namespace vantrel::testing
