#pragma once
// The node's environment health log (remote-env-health-check.py --decode),
// read into the issues the user is warned about.
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::launcher {

struct EnvIssue {
  std::string category;     // "EnvVars" or "PORT"
  std::string description;
};

// What is wrong in the health log `log_data` for the application entry
// `app` (null when the job has none at that index), in this order: a
// PROJECTS_HOME other than the catalogue's `projects_home`, no WORKDIR, no
// BC_HOST, and the application's remote port among PortsInUse (unless it
// is stopped or a socket application). Any shape of `log_data` is read.
std::vector<EnvIssue> environment_issues(const platform::Json& log_data, const std::string& projects_home,
                                         const platform::Json& app);

// A path without repeated or trailing separators, "." when empty.
std::string normalised_path(const std::string& path);

}  // namespace vantrel::launcher
