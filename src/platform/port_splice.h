#pragma once
// An application's local port held by this process: a listener on
// 127.0.0.1:<port> that joins each accepted connection to a Unix socket
// (the local end of the application's ssh tunnel). The port stays ours
// while ssh comes and goes, so no other account can take it over between
// a tunnel's drop and its rebuild.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/socket_peer.h"

namespace vantrel::platform {

struct SpliceSettings {
  // A connection accepted while the socket is missing or refuses (its ssh
  // is being replaced) waits this long for it, then is closed.
  std::chrono::milliseconds socket_wait{10000};
  // Between tries to reach the socket while a connection waits.
  std::chrono::milliseconds socket_retry{50};
};

// Told of every connection that another account (or an owner that could
// not be found) made; called on the splice's own thread, so it must not
// block. A connection whose client had already gone is not reported.
using RefusedPeer = std::function<void(const PeerOwner& owner)>;

// A running splice. Destroying it closes the listener and every
// connection and joins its thread.
class PortSplice {
 public:
  virtual ~PortSplice() = default;
  virtual int port() const = 0;
  virtual const std::filesystem::path& socket_path() const = 0;
  // Connections joined to the socket or waiting for it now.
  virtual std::size_t connections() const = 0;
};

// What starting a splice gave.
struct SpliceStart {
  std::unique_ptr<PortSplice> splice;
  // 127.0.0.1:<port> is held by another socket: another program's, or ours.
  bool port_taken = false;
  std::string error;  // with no splice: why
};

// Listens on 127.0.0.1:`port` and joins each connection of this process's
// own user to `socket_path`; every other account's connection is closed
// before a byte of it is read. One thread of its own moves the bytes
// (splice(2) through a pipe each way, half-closes passed on).
SpliceStart start_port_splice(int port, const std::filesystem::path& socket_path, const SpliceSettings& settings,
                              RefusedPeer refused);

// The longest path a Unix socket can have (sun_path, without its NUL).
std::size_t longest_socket_path();

}  // namespace vantrel::platform
