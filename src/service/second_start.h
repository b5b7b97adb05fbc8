#pragma once
#include <optional>

#include "host/data_dir.h"
#include "platform/platform.h"

namespace vantrel::service {

// A start that finds Vantrel already running for this user: it asks the
// running instance over loopback for a fresh sign-in link (with the token
// file the user can read), opens a tab on it or prints it when no browser
// can run here, and says so in one line. Writes nothing in the data
// folder. Returns the process's exit status: 0, or 1 when the running
// instance never answers.
int open_tab_on_running_instance(const host::DataPaths& paths, std::optional<long> holder_pid,
                                 platform::Platform platform = platform::current_platform());

}  // namespace vantrel::service
