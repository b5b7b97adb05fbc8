// What other processes hold on the workstation: Windows' netstat listing
// and a process's NUL-separated arguments from /proc.
#include "fuzz_support.h"
#include "launcher/port_listings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  const std::vector<std::string> arguments = fuzz::split_on(text, '\0');
  for (int port : {0, 1, 22, 13333, 65535}) {
    const bool listed = launcher::netstat_lists_port(text, port);
    if (listed && text.find(":" + std::to_string(port)) == std::string::npos)
      fuzz::property_broken("netstat_lists_port found a port the text does not hold");
    const bool forwarded = launcher::arguments_forward_port(arguments, port);
    if (forwarded && text.find("-L") == std::string::npos)
      fuzz::property_broken("arguments_forward_port found a forward without -L");
  }
  return 0;
}
