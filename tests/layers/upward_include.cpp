// Compiled as a file of comms: the launcher sits above comms, so its
// header must not be found. The header exists; only the layers hide it.
#include "launcher/system_launcher.h"
