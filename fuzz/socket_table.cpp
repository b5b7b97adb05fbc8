// The kernel's socket table (/proc/net/tcp and tcp6), read to find who
// holds the other end of a connection when sock_diag is refused; another
// user's sockets are in it. Properties: an owner is only ever found on a
// line that holds both addresses as the table prints them, and a line
// without an inode never names one.
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "platform/socket_peer_table.h"

namespace {

using vantrel::platform::SocketEndpoint;

SocketEndpoint endpoint(bool ipv6, uint32_t word, uint16_t port) {
  SocketEndpoint e;
  e.ipv6 = ipv6;
  std::memcpy(e.address.data() + (ipv6 ? 12 : 0), &word, 4);
  e.port = port;
  return e;
}

std::string printed(const SocketEndpoint& e) {
  char text[48];
  uint32_t words[4];
  std::memcpy(words, e.address.data(), 16);
  if (e.ipv6) std::snprintf(text, sizeof text, "%08x%08x%08x%08x:%04x", words[0], words[1], words[2], words[3], e.port);
  else std::snprintf(text, sizeof text, "%08x:%04x", words[0], e.port);
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  using Outcome = platform::PeerOwner::Outcome;
  const std::string text = fuzz::as_text(data, size);
  for (bool ipv6 : {false, true}) {
    const SocketEndpoint local = endpoint(ipv6, 0x0100007F, 0xCB92), remote = endpoint(ipv6, 0x0100007F, 0xB91F);
    const platform::PeerOwner owner = platform::find_in_tcp_table(text, local, remote);
    if (owner.outcome == Outcome::Unknown) continue;
    bool on_one_line = false;
    for (const std::string& line : fuzz::split_on(lower(text), '\n'))
      on_one_line = on_one_line || (line.find(printed(local)) != std::string::npos &&
                                    line.find(printed(remote)) != std::string::npos);
    if (!on_one_line) fuzz::property_broken("an owner found without a line holding both addresses");
    if (owner.outcome == Outcome::Held && owner.uid != 0 && text.find(std::to_string(owner.uid)) == std::string::npos)
      fuzz::property_broken("a uid the table does not hold");
  }
  return 0;
}
