#pragma once
// The systems the user adds from their own ssh set-up, as the running
// service keeps them: in the catalogue file, the jobs cache and the
// launchers. Every change holds the application's catalogue-change lock.
#include <filesystem>
#include <string>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::service {

struct Application;
using platform::Json;

// Vantrel's own site tools (…/datools/utils), installed or in the source tree.
std::filesystem::path local_site_tools(const std::filesystem::path& base_path);

// At start-up, after the catalogue file is installed or upgraded: puts the
// added systems back into it (a newer packaged catalogue replaces the
// user's copy whole).
void restore_added_systems(Application& app, logs::Logger& log);

// In the background after start-up: an added system whose copy of the site
// tools is of another Vantrel version is probed again, which copies this
// version's tools and makes its launcher anew. A system with jobs in the
// cache waits for a start when it has none (its jobs use the tools they
// started with).
void refresh_outdated_added_systems(Application& app);

// What a change of the systems answers: an HTTP status and either the
// result or the user's message.
struct SystemChange {
  int status = 200;
  std::string error;
  Json result = Json::object();
};

SystemChange add_system(Application& app, const Json& body);
// Probes an added system again with the body's host, user and key file and
// replaces its entry; refused while the system has jobs in the cache.
SystemChange edit_system(Application& app, const Json& body);
// Removes an added system, its launcher and its cached jobs (ending their
// tunnels on this workstation; the jobs themselves are left to run out on
// the cluster).
SystemChange remove_system(Application& app, const Json& body);

}  // namespace vantrel::service
