#pragma once

namespace vantrel::service {

struct Application;

// Checks every active Kerberos system, one thread each, and records "up"
// or "down" in SYSTEM_STATUS. Does nothing without a valid ticket or while
// another check runs.
void check_all_systems_status(Application& app);

// Runs check_all_systems_status on a thread of the process's own (a
// process shutting down starts none).
void start_status_check(Application& app);

// What GET /refresh-system-status does; `force` skips the 300 s throttle.
void refresh_system_status(Application& app, bool force);

}  // namespace vantrel::service
