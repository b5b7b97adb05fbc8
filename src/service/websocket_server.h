#pragma once
#include <cstddef>
#include <vector>

namespace vantrel::logs {
class Logger;
}

namespace vantrel::service {

class ApiToken;
class ConnectionCount;

// At most this many websockets (and handshakes) at once; a tab keeps one.
inline constexpr std::size_t kWebSocketConnections = 64;

// The websocket endpoint on the listening sockets `listen_fds`
// (127.0.0.1:6002 and [::1]:6002). A "/connect" connection is counted while it is open
// and echoes every message; any other path is closed at once. Requests
// from foreign hosts, origins or without the token are refused with 403.
// A connection must complete its handshake request within seconds; an
// open websocket that stays silent for 1500 s (it answers pings on the
// way) counts as gone. Blocks serving; all websockets share one thread.
void run_websocket_server(const std::vector<int>& listen_fds, const ApiToken& token, ConnectionCount& connections,
                          logs::Logger& log);

}  // namespace vantrel::service
