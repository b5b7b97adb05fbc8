#pragma once
// The workstation's side of tunnel ports: the port sequence file and the
// test whether a local port is already taken by a tunnel.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/port_listings.h"
#include "platform/command_runner.h"
#include "platform/platform.h"

namespace vantrel::launcher {

// The port below the first one a new installation hands out.
inline constexpr int kBasePort = 13332;

// Start-up, after the jobs cache is set up: writes to `port_file` one more
// than the largest of kBasePort and every local port of every cached
// application, so ports of running tunnels are never handed out again.
// Throws platform::JsonFileError when the jobs cache cannot be read and
// std::runtime_error when the port file cannot be written.
void create_local_port_file(const std::filesystem::path& jobs_cache_file, const std::filesystem::path& port_file);

// True when local_port is taken: on Windows by any socket netstat lists;
// elsewhere by a process forwarding it ("-L <port>:…" in its arguments),
// by anything listening on 127.0.0.1:<port>, where no tunnel could listen,
// or by a listening socket of any user on any address of that port.
// Never throws; a check that cannot run answers false.
bool is_tunnel_running(int local_port, platform::Platform platform,
                       platform::CommandRunner& runner = platform::system_command_runner());

// --- the pieces, exposed for their tests ---

// Whether some process of this machine forwards local_port, read from
// /proc (Linux).
bool proc_has_forward(int local_port, const std::filesystem::path& proc = "/proc");

// Whether process `pid` forwards local_port ("-L <port>:…" among its
// arguments): a tunnel of ours rather than a program that listens there.
bool process_forwards_port(int pid, int local_port, const std::filesystem::path& proc = "/proc");

// Whether process `pid` forwards the Unix socket `socket` ("-L <socket>:…").
bool process_forwards_socket(int pid, const std::filesystem::path& socket, const std::filesystem::path& proc = "/proc");

// The processes of this machine that forward the Unix socket `socket`.
std::vector<int> processes_forwarding_socket(const std::filesystem::path& socket,
                                             const std::filesystem::path& proc = "/proc");

// The processes of this machine whose arguments `match` says yes to.
std::vector<int> processes_with_arguments(const std::function<bool(const std::vector<std::string>&)>& match,
                                          const std::filesystem::path& proc = "/proc");
// Whether process `pid` runs with arguments `match` says yes to.
bool process_arguments_match(int pid, const std::function<bool(const std::vector<std::string>&)>& match,
                             const std::filesystem::path& proc = "/proc");

// Whether 127.0.0.1:local_port cannot be bound (address reuse off).
bool loopback_port_taken(int local_port);

}  // namespace vantrel::launcher
