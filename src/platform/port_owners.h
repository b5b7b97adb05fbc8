#pragma once
#include <vector>

namespace vantrel::platform {

// The processes (other than this one) that own a TCP socket whose local
// port is `port`, listening or connected, IPv4 or IPv6. Port 0 matches
// nothing. Processes of other users cannot be seen and are not listed.
std::vector<int> processes_holding_port(int port);

// Who listens on TCP `port` on this machine, IPv4 or IPv6. The listening
// sockets of every user are seen, so a port another user took is never
// mistaken for a free one or for ours.
enum class PortListener {
  None,     // nothing listens on the port
  Process,  // every socket listening on it belongs to process `pid`
  Other,    // some socket listening on it belongs to another process
};
PortListener port_listener(int port, int pid);

}  // namespace vantrel::platform
