#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::host {

// The program version from "Vantrel.version" under the base path, up to the
// first "-" ("1.9.3-beta" -> "1.9.3"); "" (and an error log) when unreadable.
std::string version(const std::filesystem::path& base_path, logs::Logger& log);

// Replaces each placeholder key ("$HOME") by its value, in the given order.
// A placeholder written with a backslash ("\$HOME") is left for the remote
// shell, except "$PROJECTS_HOME", which is always replaced.
std::string placeholder_substitution(
    std::string text, const std::vector<std::pair<std::string, std::string>>& replacements);

// Deletes the temporary private keys (".<system>-hpc-key") in ~/.ssh; only
// those whose names contain `system` when it is given.
void purge_private_keys(const std::filesystem::path& home, logs::Logger& log,
                        const std::optional<std::string>& system = std::nullopt);

// Whether Kerberos-aware tools on `platform` need the ticket cache named
// (Linux and macOS 10.15 or newer).
bool needs_ticket_cache_variable(platform::Platform platform);

// Gives `env` KRB5CCNAME = DIR:<home>/.tickets when it names no cache and
// the platform needs one; leaves it alone otherwise.
void add_default_ticket_cache(std::map<std::string, std::string>& env,
                              const std::filesystem::path& home, platform::Platform platform);

// Runs a local program from an argument vector (no shell) and waits for
// it, up to 30 s. Returns trimmed output, trimmed error output and the
// return code; never throws for a failing command. With
// `merge_error_output` the error output is part of the output, in order.
// The child gets `env` as its whole environment (the service's own when
// absent); a Kerberos-aware tool (klist, ssh) also gets the default ticket
// cache when that names none. The service's environment is never changed.
platform::ProcessResult exec_cmd(
    const std::string& prog_path, const std::vector<std::string>& args, const std::filesystem::path& home,
    logs::Logger& log, platform::Platform platform = platform::current_platform(),
    const std::optional<std::map<std::string, std::string>>& env = std::nullopt, bool merge_error_output = false);

// Starts `command` (split by shell word rules, no shell runs it) with `env`
// as its whole environment and does not wait for it. On Linux and recent
// macOS, `env` gets KRB5CCNAME: the service's own, else DIR:<home>/.tickets.
// Returns why the program could not be started, or nothing.
std::optional<std::string> fire_and_forget(const std::string& command, std::map<std::string, std::string>& env,
                                           const std::filesystem::path& home,
                                           platform::Platform platform = platform::current_platform());

// The Linux terminal emulator to use: $TERMINAL, then the usual ones.
std::optional<std::string> find_terminal_linux();

}  // namespace vantrel::host
