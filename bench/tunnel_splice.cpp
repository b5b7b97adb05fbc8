// An application's port as Vantrel holds it (its own listener on
// 127.0.0.1:<port>, spliced to the Unix socket of `ssh -L <socket>:...`)
// beside a direct `ssh -L 127.0.0.1:<port>:...`, both to the same server on
// the sandbox PBS login host, in the same run: the throughput of a 200 MB
// download through each (median of 3, taken in turns), their ratio, and
// the median round trip of a 1-byte echo through each (500 of them).
// Needs sandbox/up; see bench/README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "platform/json_file.h"
#include "platform/port_splice.h"
#include "prepared_home.h"

// POSIX leaves this declaration to the program; spawn hands it to posix_spawn so that the children
// get the benchmark's own environment.
extern char** environ;

using namespace vantrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 209,715,200 bytes, which must equal the 200 blocks of 1 << 20 bytes that kServer sends; download
// reports 0 for any other total.
constexpr size_t kDownloadBytes = 200u << 20;
constexpr int kRounds = 3;
constexpr int kPings = 500;
// Both ports must be free on this machine: ssh binds the first, start_port_splice holds the
// second.
constexpr int kDirectPort = 16301, kSplicedPort = 16302;

// Serves, on 127.0.0.1 of the login host, 200 MB of zeros to a connection
// that sends 'D' and echoes every byte of one that sends 'P', until its
// input ends.
constexpr const char* kServer = R"(import os, socket, sys, threading
# Ends when the benchmark closes its ssh (stdin): nothing is left behind.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
block = bytes(1 << 20)
def serve(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    kind = c.recv(1)
    if kind == b'D':
        for _ in range(200): c.sendall(block)
    elif kind == b'P':
        while True:
            b = c.recv(1)
            if not b: break
            c.sendall(b)
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// Ends and reaps a process when it goes out of scope, including on main's early returns. The check
// on pid matters because kill(-1) would signal every process the user may signal. Do not copy one:
// both copies would signal the same pid.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// Starts words[0], which must be a full path because posix_spawn does not search PATH. A given
// out_fd or in_fd becomes the child's standard output or input. Returns -1 on failure, which Child
// ignores.
pid_t spawn(const std::vector<std::string>& words, int out_fd = -1, int in_fd = -1) {
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made by dup2 does not carry close-on-exec, so the child keeps this end even when
  // the original descriptor has that flag.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int connect_port(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int yes = 1;
  // Turns off Nagle's algorithm, which could hold back small writes and distort the 1-byte round
  // trips.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

int connect_socket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its final zero must fit in sun_path, 108 bytes on Linux; a longer one is cut and
  // would name another file.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// User and system time of this whole process, all threads together. Child processes such as ssh
// are not included, but the receive loop of download is, which is why main also measures a
// download without the splice.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// MB/s of one download from a new connection, or 0 when it came short.
double download(int fd) {
  if (fd < 0 || send(fd, "D", 1, 0) != 1) return 0;
  std::vector<char> buffer(1 << 20);
  size_t total = 0;
  const auto start = Clock::now();
  // The server closes the connection after its last block, so the loop ends when recv returns 0,
  // or below 0 on an error.
  for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<size_t>(n);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  // Counts a megabyte as 10^6 bytes: the full 209,715,200 bytes in 0.5 s give 419.4 MB/s.
  return total == kDownloadBytes ? total / 1e6 / seconds : 0;
}

// The median round trip of a 1-byte echo, in microseconds.
double round_trip_us(int port) {
  int fd = connect_port(port);
  if (fd < 0 || send(fd, "P", 1, 0) != 1) return -1;
  std::vector<double> trips;
  char byte = 'x';
  // Each byte is sent after the previous one has come back, so no trip overlaps another. A failure
  // ends the loop and the median is taken over the trips so far, or -1 is returned if there are
  // none.
  for (int i = 0; i < kPings; ++i) {
    const auto start = Clock::now();
    if (send(fd, &byte, 1, 0) != 1 || recv(fd, &byte, 1, MSG_WAITALL) != 1) break;
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fd);
  if (trips.empty()) return -1;
  std::sort(trips.begin(), trips.end());
  return trips[trips.size() / 2];
}

// Works on its own copy, so the caller's order is kept. A failed download counts as 0 and sorts
// first, so one bad round in three does not set the result: 0, 400 and 410 give 400.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Polls every 50 ms and gives up after about 20 s. The condition is called many times, so it must
// release whatever it opens.
bool wait_until(const std::function<bool()>& ready) {
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const auto prepared = bench::read_prepared_home(argc, argv);
  if (!prepared) return 2;
  const std::string system = "SandPBS";
  const std::string host = prepared->catalogue[system]["dns"][0];
  const bench::KeyLogin login = bench::key_login(*prepared, system);
  const std::string& address = login.address;
  const std::string destination = login.user + "@" + address;
  const std::string& key = login.key;
  // Without connection sharing, each tunnel and the server get an ssh connection of their own and
  // do not compete inside one.
  const std::vector<std::string> ssh{"/usr/bin/ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                     "ControlMaster=no", "-o", "ControlPath=none", "-i", key};

  // The server, its port read from its first line.
  int out[2], in[2];
  // The script on the host ends when its standard input does. Close-on-exec keeps the ssh
  // processes from inheriting the write end in[1]; a copy held by one of them would hold that
  // input open after main closes its own.
  if (pipe(out) != 0 || pipe2(in, O_CLOEXEC) != 0) return 1;
  std::vector<std::string> server_argv = ssh;
  // Base64 carries the script's quotes and line breaks through the remote shell untouched. Passing
  // it with -c leaves standard input free for the script to watch.
  server_argv.insert(server_argv.end(),
                     {destination, "python3 -c \"$(echo " + platform::base64_encode(kServer) + " | base64 -d)\""});
  Child server{spawn(server_argv, out[1], in[0])};
  // With the parent's copy of the write end closed, fgets below sees end of file if ssh fails,
  // instead of waiting forever.
  close(out[1]);
  close(in[0]);
  FILE* lines = fdopen(out[0], "r");
  char first[32] = {};
  if (!lines || !std::fgets(first, sizeof first, lines)) {
    fmt::print(stderr, "the server on {} did not start\n", host);
    return 1;
  }
  const std::string target = fmt::format("127.0.0.1:{}", std::atoi(first));

  const fs::path folder = fs::temp_directory_path() / fmt::format("vantrel-bench-{}", getpid());
  fs::create_directories(folder);
  // Whoever can open the socket can use the tunnel, so the folder is closed to other users before
  // ssh creates the socket in it.
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path socket = folder / fmt::format("{}.sock", kSplicedPort);
  std::vector<std::string> direct_argv = ssh, spliced_argv = ssh;
  direct_argv.insert(direct_argv.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                         fmt::format("127.0.0.1:{}:{}", kDirectPort, target), destination});
  // ExitOnForwardFailure makes ssh quit rather than stay up without its forwarding;
  // StreamLocalBindUnlink lets it replace a leftover socket file.
  spliced_argv.insert(spliced_argv.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-o", "StreamLocalBindUnlink=yes",
                                           "-L", socket.string() + ":" + target, destination});
  Child direct_ssh{spawn(direct_argv)}, spliced_ssh{spawn(spliced_argv)};
  // Started without waiting for ssh to create the socket, so the wait below has to succeed before
  // anything is measured through this port.
  platform::SpliceStart splice = platform::start_port_splice(kSplicedPort, socket, {}, {});
  if (!splice.splice) {
    fmt::print(stderr, "cannot hold port {}: {}\n", kSplicedPort, splice.error);
    return 1;
  }
  // The direct port is tested by connecting. The probe closes without sending a byte, so if it
  // gets through, the server reads an empty kind and drops it. For the other tunnel, the socket
  // file's existence is enough.
  if (!wait_until([] {
        int fd = connect_port(kDirectPort);
        if (fd >= 0) close(fd);
        return fd >= 0;
      }) ||
      !wait_until([&] { return fs::exists(socket); })) {
    fmt::print(stderr, "the tunnels did not come up\n");
    return 1;
  }

  std::vector<double> direct_mbs, spliced_mbs, socket_mbs;
  double spliced_cpu = 0, socket_cpu = 0;
  for (int round = 0; round < kRounds; ++round) {
    direct_mbs.push_back(download(connect_port(kDirectPort)));
    double before = cpu_seconds();
    spliced_mbs.push_back(download(connect_port(kSplicedPort)));
    spliced_cpu += cpu_seconds() - before;
    // The same download without the splice gives the CPU cost of receiving alone, to be subtracted
    // from the spliced figure.
    before = cpu_seconds();
    socket_mbs.push_back(download(connect_socket(socket)));
    socket_cpu += cpu_seconds() - before;
  }
  const double direct_rtt = round_trip_us(kDirectPort), spliced_rtt = round_trip_us(kSplicedPort);
  const double direct = median(direct_mbs), through = median(spliced_mbs);
  fmt::print("200 MB from {} ({}), median of {} downloads each, taken in turns\n", host, address, kRounds);
  fmt::print("{:<34} {:>10} {:>16}\n", "", "MB/s", "round trip (us)");
  fmt::print("{:<34} {:>10.1f} {:>16.0f}\n", "direct ssh -L 127.0.0.1:port", direct, direct_rtt);
  fmt::print("{:<34} {:>10.1f} {:>16.0f}\n", "Vantrel's port (splice to socket)", through, spliced_rtt);
  fmt::print("{:<34} {:>10.1f} {:>16}\n", "the socket itself, no splice", median(socket_mbs), "");
  // Totals of 0.9 s with the splice and 0.6 s without, over 3 rounds, print 100 ms.
  fmt::print("the splice's own CPU: {:.0f} ms per 200 MB\n", (spliced_cpu - socket_cpu) / kRounds * 1000);
  fmt::print("throughput ratio (splice / direct): {:.3f}\n", direct > 0 ? through / direct : 0.0);
  fmt::print("added round trip: {:.0f} us\n", spliced_rtt - direct_rtt);
  // The splice is stopped while its ssh still runs. Closing in[1] then ends the server's input so
  // that the script exits; the Child destructors stop the ssh processes after the return.
  splice.splice.reset();
  close(in[1]);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
