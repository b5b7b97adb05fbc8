#pragma once
#include <string_view>

#include "platform/socket_peer.h"

namespace vantrel::platform {

// Finds a socket in the text of /proc/net/tcp or /proc/net/tcp6: the line
// whose local address is `local` and whose remote address is `remote`.
// Those files print each address as 32-bit words in the host's byte order
// ("0100007F:1771" is 127.0.0.1:6001 on a little-endian machine), so the
// text is only meaningful on the machine that wrote it. A line without an
// inode (a closed socket still in the table) is Released whatever its uid
// column says; no matching line is Unknown.
PeerOwner find_in_tcp_table(std::string_view table, const SocketEndpoint& local, const SocketEndpoint& remote);

}  // namespace vantrel::platform
