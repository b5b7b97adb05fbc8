// Plugin editor forms from the browser: any JSON becomes a definition, a
// list of errors or a stated fault, never a crash; a definition that came
// out keeps applications keyed by name and holds no null in its objects.
#include "fuzz_support.h"
#include "platform/json_file.h"
#include "logs/logger.h"
#include "plugins/editor/plugin_form.h"

namespace {

bool holds_null_in_objects(const vantrel::platform::Json& object) {
  for (const auto& [key, value] : object.items())
    if (value.is_null() || (value.is_object() && holds_null_in_objects(value))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  static logs::Logger log("plugins", logs::Level::Critical, nullptr);
  static const platform::Json groups = platform::Json::parse(R"({"GPU": ["Sand"]})");
  static const plugins::NodeTypeMap node_types = {{"Sand", {"cpu", "gpu", "login"}}, {"GPU", {"cpu", "gpu", "login"}}};
  platform::ParsedJson form = platform::parse_json(fuzz::as_text(data, size), 64);
  if (!form.ok()) return 0;
  plugins::FormattedPlugin result = plugins::format_plugin_form(form.value, {node_types, groups}, log);
  if (result.failure) return 0;
  if (!result.definition["applications"].is_object()) fuzz::property_broken("applications are not keyed by name");
  if (holds_null_in_objects(result.definition)) fuzz::property_broken("a null survived in an object");
  if (result.errors.empty() && result.base_name.empty()) fuzz::property_broken("no file name and no error");
  if (result.base_name.find('/') != std::string::npos) fuzz::property_broken("a file name holds a separator");
  return 0;
}
