#pragma once
#include <atomic>
#include <string>

namespace vantrel::service {

class ApiToken;
class ConnectionCount;

// The websocket endpoint on 127.0.0.1:`port`. A "/connect" connection is
// counted while it is open and echoes every message; any other path is
// closed at once. Requests from foreign hosts, origins or without the
// token are refused with 403. Blocks serving; throws when the port cannot
// be bound.
void run_websocket_server(int port, const ApiToken& token, ConnectionCount& connections);

}  // namespace vantrel::service
