// Compiled as a file of comms: its own headers and those of the folders
// beneath it are found.
#include "comms/jobs_cache.h"
#include "host/data_dir.h"
#include "logs/log_system.h"
#include "platform/text.h"

namespace vantrel::comms {
int layer_probe() { return 0; }
}  // namespace vantrel::comms
