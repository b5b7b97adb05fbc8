#pragma once
#include <filesystem>
#include <memory>
#include <vector>

#include "launcher/system_launcher.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::launcher {

// Starts the launch thread again for every cached job whose launch was
// interrupted (the process ended in between): before its first
// application got a tunnel, or while an application's tunnel was being
// built, by a launch or a reconnect. Launchers without a user yet (Kerberos systems
// before sign-in) are passed over and visited again after the sign-in;
// each launcher does this once per process.
void restart_submitted_jobs(const std::vector<SystemLauncher*>& launchers,
                            const std::filesystem::path& jobs_cache_file, logs::Logger& utils);

}  // namespace vantrel::launcher
