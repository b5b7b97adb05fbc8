// The node's environment health log, as remote-env-health-check.py prints
// it, read into the issues the user is warned about.
#include "fuzz_support.h"
#include "launcher/env_health.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  platform::ParsedJson parsed = platform::parse_json(fuzz::as_text(data, size));
  if (!parsed.ok()) return 0;
  const platform::Json app = {{"name", "jupyter"}, {"remote_port", 8888}, {"stopped", false}, {"is_socket", false}};
  for (const auto& issue : launcher::environment_issues(parsed.value, "/p/app", app))
    if (issue.category != "EnvVars" && issue.category != "PORT") fuzz::property_broken("an issue of no category");
  if (parsed.value.is_object() && parsed.value.contains("PortsInUse"))
    launcher::environment_issues(parsed.value, "", parsed.value["PortsInUse"]);
  return 0;
}
