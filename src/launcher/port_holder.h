#pragma once
// The process that holds an application's local port: a hidden mode of
// the vantrel program itself (`vantrel --hold-port <port> --socket <path>`),
// started detached, so that the port lives as long as the application's
// tunnel does. Tunnels outlive the program on purpose (an open tab keeps
// working while Vantrel restarts); a listener inside the program would let
// the port go with it. A restart finds the running holder by its
// arguments and adopts it.
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::launcher {

inline constexpr const char* kHoldPortOption = "--hold-port";

// The holder's command line: `program` --hold-port <port> --socket <path>.
std::vector<std::string> port_holder_argv(const std::filesystem::path& program, int port,
                                          const std::filesystem::path& socket);

// Whether one process's arguments are those of the holder of `port` on
// `socket` (as port_holder_argv writes them, after the program).
bool arguments_hold_port(const std::vector<std::string>& arguments, int port, const std::filesystem::path& socket);

// The holder's body, for main(): `arguments` are the program's own (from
// "--hold-port" on). Listens on 127.0.0.1:<port> and joins each of this
// user's connections to the socket until SIGTERM (or SIGINT, SIGHUP) or
// until the socket's folder is removed. Returns the exit status: 0 after
// a stop, 3 when the port is taken, 2 for other failures.
int run_port_holder(const std::vector<std::string>& arguments);

}  // namespace vantrel::launcher
