/*
 * Looks up one connection in the text of the kernel's TCP socket table and tells who owns it. Each
 * line is cut into columns, its two address columns are decoded into endpoints, and the first line
 * equal to the wanted pair decides the answer. Nothing is kept between calls, and the columns are
 * views into the caller's text.
 */
#include "platform/socket_peer_table.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

namespace vantrel::platform {
namespace {

// The columns of a table line: "sl local remote st tx:rx tr:when retrnsmt
// uid timeout inode ...".
constexpr std::size_t kLocal = 1, kRemote = 2, kUid = 7, kInode = 9;

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  // Stops once the inode column is in; a shorter line gives fewer fields, so the count must be
  // checked before indexing.
  while (fields.size() <= kInode) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

template <class Number>
std::optional<Number> number_of(std::string_view text, int base) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first foreign character, so the end check is what rejects 12x; a value
  // too large for Number fails too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "0100007F:1771": the address as 32-bit words printed in host order,
// then the port.
std::optional<SocketEndpoint> endpoint_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Eight hex digits are IPv4 and 32 are IPv6; the table's heading line has no colon and drops out
  // here.
  if (colon != 8 && colon != 32) return std::nullopt;
  SocketEndpoint endpoint;
  endpoint.ipv6 = colon == 32;
  for (std::size_t word = 0; word * 8 < colon; ++word) {
    std::optional<uint32_t> value = number_of<uint32_t>(text.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    // Copying the number's own bytes undoes the host-order printing: on a little-endian machine
    // 0100007F is stored as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(endpoint.address.data() + word * 4, &*value, 4);
  }
  std::string_view port_text = text.substr(colon + 1);
  std::optional<uint16_t> port = port_text.size() == 4 ? number_of<uint16_t>(port_text, 16) : std::nullopt;
  if (!port) return std::nullopt;
  // Needs no byte swap: 1771 is read as 0x1771, port 6001.
  endpoint.port = *port;
  return endpoint;
}

// Only the bytes of the family count: the table's IPv4 addresses have the
// rest zero, whatever the caller's array held there.
SocketEndpoint key_of(const SocketEndpoint& endpoint) {
  SocketEndpoint key = endpoint;
  if (!key.ipv6) std::fill(key.address.begin() + 4, key.address.end(), 0);
  return key;
}

bool same_end(const std::optional<SocketEndpoint>& seen, const SocketEndpoint& wanted) {
  return seen && *seen == wanted;
}

}  // namespace

PeerOwner find_in_tcp_table(std::string_view table, const SocketEndpoint& local, const SocketEndpoint& remote) {
  const SocketEndpoint local_key = key_of(local), remote_key = key_of(remote);
  for (std::size_t start = 0; start < table.size();) {
    std::size_t end = std::min(table.find('\n', start), table.size());
    std::vector<std::string_view> fields = fields_of(table.substr(start, end - start));
    start = end + 1;
    if (fields.size() <= kInode || !same_end(endpoint_of(fields[kLocal]), local_key) ||
        !same_end(endpoint_of(fields[kRemote]), remote_key))
      continue;
    std::optional<uint32_t> uid = number_of<uint32_t>(fields[kUid], 10);
    std::optional<uint64_t> inode = number_of<uint64_t>(fields[kInode], 10);
    if (!uid || !inode) return {PeerOwner::Outcome::Unknown, 0, "an unreadable line in the socket table"};
    // Tested before the uid is used, since a socket without an owner may show uid 0 and would pass
    // for root's.
    if (*inode == 0) return {PeerOwner::Outcome::Released, 0, ""};
    return {PeerOwner::Outcome::Held, *uid, ""};
  }
  return {PeerOwner::Outcome::Unknown, 0, "the connection is not in the socket table"};
}

}  // namespace vantrel::platform
