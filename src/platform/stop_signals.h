#pragma once
#include <chrono>

namespace vantrel::platform {

// Holds SIGTERM, SIGINT and SIGHUP back for the calling thread and every
// thread it starts afterwards, so that only wait_for_stop_signal sees
// them. Call before any thread is started.
void hold_stop_signals();

// Waits up to `limit` for one of those signals; true when one came.
bool wait_for_stop_signal(std::chrono::milliseconds limit);

}  // namespace vantrel::platform

namespace vantrel::platform {

// Points standard output and error at /dev/null: a detached process must
// not hold the pipes of whoever started its parent open.
void silence_standard_streams();

// Asks process `pid` to end (SIGTERM); false when it cannot be signalled.
bool ask_process_to_end(int pid);

}  // namespace vantrel::platform
