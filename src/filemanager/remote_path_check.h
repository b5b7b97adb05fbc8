#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::launcher { class SystemLauncher; }

namespace vantrel::filemanager {

using platform::Json;

// "$WORKDIR" + "data//in.csv/" -> "$WORKDIR/data/in.csv": the two joined
// with "/", repeated "/" and "." parts dropped, no trailing "/". ".." stays
// for the remote side to resolve, since a variable's value is not known here.
std::string join_remote_path(const std::string& env_var, const std::string& path);

// The path as one word for a remote POSIX shell, in double quotes: a
// variable reference ($NAME or ${NAME}) and a leading "~" (as ${HOME}) are
// expanded there, every other character is taken literally, so no path
// can run anything or split into several words.
std::string remote_expandable_word(const std::string& path);

// True when the remote shell would change the path in remote_expandable_word:
// it begins with "~" or holds a variable reference.
bool is_expanded_remotely(const std::string& path);

// The command line, for exec_ssh_cmd, that runs `stat` on every path at
// once on the remote side: exit code 0 when all exist, 1 when one is missing.
std::string remote_stat_command(const std::vector<std::string>& paths);

// Which systems hold every one of `paths`: the caller's name for each
// system -> "Yes", "No" or "Unknown" (the test could not run, e.g. the login
// host is down). One thread per distinct system; waits for all.
Json check_remote_path_reqs(const std::vector<std::pair<std::string, launcher::SystemLauncher*>>& systems,
                            const std::vector<std::string>& paths);

}  // namespace vantrel::filemanager
