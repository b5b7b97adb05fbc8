#pragma once
// Command texts for the site tools in <projects_home>/datools/utils/. Every
// value from outside (node, port, socket path, log path, job ID) reaches
// the remote shell as one word; the texts returned are what exec_ssh_cmd
// takes as `args`, which it splits locally once before the remote shell
// reads them.
#include <string>
#include <string_view>

#include "platform/json_file.h"

namespace vantrel::launcher {

// The word as it is when it holds only letters, digits and . _ - /; else
// single-quoted for a POSIX shell.
std::string remote_word(std::string_view word);

// "<projects_home>/datools/utils/<tool>", as one remote word.
std::string site_tool(const platform::Json& hpc, const std::string& tool);

// `args` that make the remote shell read exactly `remote_line`.
std::string ssh_args_for(const std::string& remote_line);

// "bash -c '<inner>'": the port script asked through the login host sees
// IS_CRAY set to the record's "cray" (0 when the record has none).
std::string port_script_through_login(const platform::Json& hpc, const std::string& node, const std::string& port);

// The port script asked about the host it runs on.
std::string port_script_on_localhost(const platform::Json& hpc, const std::string& port);

}  // namespace vantrel::launcher
