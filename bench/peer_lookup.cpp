// What the accept loop pays to find who opened a connection: the
// sock_diag lookup on a real loopback connection, beside reading the
// /proc socket table (the fallback) for the same connection, and beside a
// bare accept of a new connection for scale.
//   build/bench_peer_lookup [--benchmark_min_time=1]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/socket_peer.h"
#include "platform/socket_peer_table.h"

namespace {

using namespace vantrel::platform;

struct Connection {
  int listener = -1, client = -1, accepted = -1;
  sockaddr_in server{};

  Connection() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof server;
    if (bind(listener, reinterpret_cast<sockaddr*>(&server), size) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&server), &size) != 0)
      return;
    client = connect_client();
    accepted = accept(listener, nullptr, nullptr);
  }
  ~Connection() {
    close(accepted);
    close(client);
    close(listener);
  }
  int connect_client() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    return fd;
  }
};

void SockDiagLookup(benchmark::State& state) {
  Connection connection;
  auto peers = system_socket_peers();
  for (auto _ : state) {
    PeerOwner owner = peers->owner_of_peer(connection.accepted);
    if (owner.outcome != PeerOwner::Outcome::Held) state.SkipWithError(owner.problem.c_str());
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(SockDiagLookup)->Unit(benchmark::kMicrosecond);

void ProcTableLookup(benchmark::State& state) {
  Connection connection;
  sockaddr_in client{};
  socklen_t size = sizeof client;
  getsockname(connection.client, reinterpret_cast<sockaddr*>(&client), &size);
  SocketEndpoint peer, ours;
  std::memcpy(peer.address.data(), &client.sin_addr, 4);
  peer.port = ntohs(client.sin_port);
  std::memcpy(ours.address.data(), &connection.server.sin_addr, 4);
  ours.port = ntohs(connection.server.sin_port);
  for (auto _ : state) {
    std::ifstream in("/proc/net/tcp");
    std::stringstream table;
    table << in.rdbuf();
    PeerOwner owner = find_in_tcp_table(table.str(), peer, ours);
    if (owner.outcome != PeerOwner::Outcome::Held) state.SkipWithError(owner.problem.c_str());
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(ProcTableLookup)->Unit(benchmark::kMicrosecond);

// A new connection each time: connect, accept, look up, close both: the
// whole of what the accept loop does before it reads a byte.
void ConnectAcceptLookup(benchmark::State& state) {
  Connection connection;
  auto peers = system_socket_peers();
  const bool look_up = state.range(0) != 0;
  for (auto _ : state) {
    int client = connection.connect_client();
    int accepted = accept(connection.listener, nullptr, nullptr);
    if (look_up) benchmark::DoNotOptimize(peers->owner_of_peer(accepted));
    close(accepted);
    close(client);
  }
}
BENCHMARK(ConnectAcceptLookup)->Arg(0)->Arg(1)->ArgName("lookup")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
