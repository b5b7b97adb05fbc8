#pragma once
#include <vector>

namespace vantrel::platform {

// The processes (other than this one) that own a TCP socket whose local
// port is `port`, listening or connected, IPv4 or IPv6. Port 0 matches
// nothing. Processes of other users cannot be seen and are not listed.
std::vector<int> processes_holding_port(int port);

}  // namespace vantrel::platform
