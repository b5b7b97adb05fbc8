// What other processes hold on the workstation: Windows' netstat listing
// and a process's NUL-separated arguments from /proc (port and socket
// forwards).
#include "fuzz_support.h"
#include "launcher/port_listings.h"

// Reads one text both as a netstat listing and as NUL-separated arguments. Each check goes one
// way: a reported hit must have left its trace in the text, while a miss is not judged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  const std::vector<std::string> arguments = fuzz::split_on(text, '\0');
  for (int port : {0, 1, 22, 13333, 65535}) {
    const bool listed = launcher::netstat_lists_port(text, port);
    // For port 22 the text must hold ":22"; ":220" holds it as well, so this catches hits without
    // any basis, not every wrong one.
    if (listed && text.find(":" + std::to_string(port)) == std::string::npos)
      fuzz::property_broken("netstat_lists_port found a port the text does not hold");
    const bool forwarded = launcher::arguments_forward_port(arguments, port);
    if (forwarded && text.find("-L") == std::string::npos)
      fuzz::property_broken("arguments_forward_port found a forward without -L");
  }
  for (const char* socket : {"/run/user/1000/vantrel/13333.sock", "/"}) {
    if (launcher::arguments_forward_socket(arguments, socket) &&
        text.find(std::string(socket) + ":") == std::string::npos)
      fuzz::property_broken("arguments_forward_socket found a forward of a path the text does not hold");
  }
  // Asked apart from the loop, whose check would accept any colon in the text for an empty path.
  if (launcher::arguments_forward_socket(arguments, "")) fuzz::property_broken("an empty socket path was forwarded");
  return 0;
}
