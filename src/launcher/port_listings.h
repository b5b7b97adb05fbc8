#pragma once
// Reading which local ports other processes hold, from text the system
// gives: a process's arguments and Windows' netstat listing.
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::launcher {

// Whether one process's arguments forward local_port: "-L" followed by a
// forward spec, in the same argument or the next, whose listening port is
// exactly local_port ("13333:host:22" or "127.0.0.1:13333:host:22").
bool arguments_forward_port(const std::vector<std::string>& arguments, int local_port);

// Whether one process's arguments forward the Unix socket `socket`: "-L"
// followed by a forward spec, in the same argument or the next, that
// listens on exactly that path ("/run/user/1000/vantrel/13333.sock:host:22").
bool arguments_forward_socket(const std::vector<std::string>& arguments, std::string_view socket);

// Whether `netstat -an` output (Windows layout) lists local_port as the
// port of a local address (the second field of a line).
bool netstat_lists_port(std::string_view netstat_output, int local_port);

}  // namespace vantrel::launcher
