// Compiled as a file of the service, above the launcher: the header the
// upward probe cannot reach is there, so its refusal comes from the layers.
#include "launcher/system_launcher.h"
