// Plugin command building with values from the browser: whatever a value
// holds, it reaches the remote shell as exactly one word (with its option
// before it), and any template or definition builds without a crash.
#include "fuzz_support.h"
#include "logs/logger.h"
#include "platform/shell_words.h"
#include "plugins/command_builder.h"

namespace {

using vantrel::platform::Json;

// Gives all three parameters the same value, so one input reaches each kind of parameter in
// kParams.
Json form(const std::string& value) {
  Json params = Json::array();
  for (const char* name : {"v", "a", "b"}) params.push_back(Json{{"name", name}, {"value", value}});
  return Json::array({Json{{"name", "app"}, {"params", params}}});
}

// One parameter of each kind: v is bare, a puts its option before the value, b is a bool with a
// default text.
const Json kParams = Json::parse(R"({"v": {}, "a": {"arg": "--a"}, "b": {"type": "bool", "default": "--b"}})");

std::string substituted(const std::string& command, const std::string& value) {
  Json entry = {{"command", command}, {"params", kParams}, {"port", 8888}};
  return vantrel::plugins::_replace_cmd_values(form(value), "app", entry, Json::object()).command;
}

// Splits the built command back into words and compares the whole list. For the value "x y" the
// result must be run, "x y", --a, "x y": four words, with the space kept inside the value. An
// empty value is not judged.
void check_one_word(const std::string& value) {
  if (value.empty()) return;
  auto words = vantrel::platform::split_shell_words(substituted("run ${v} ${a}", value));
  if (!words || *words != std::vector<std::string>{"run", value, "--a", value})
    vantrel::fuzz::property_broken("a value did not stay one word");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  // Splitting at NUL keeps that byte out of the value, as a shell word cannot hold one. split_on
  // returns at least one part even for empty input, so parts[0] exists.
  auto parts = fuzz::split_on(fuzz::as_text(data, size), '\0');
  check_one_word(parts[0]);
  // Here the template comes from the input too, so no word count can be expected; it only has to
  // build.
  if (parts.size() > 1) substituted(parts[1], parts[0]);
  if (parts.size() > 2) {
    auto parsed = platform::parse_json(parts[2]);
    // The first key is taken as the group below, which needs an object with at least one entry.
    if (parsed.ok() && parsed.value.is_object() && !parsed.value.empty()) {
      static logs::Logger quiet("utils", logs::Level::Critical, nullptr);
      const std::string group = parsed.value.begin().key();
      // The values may hold invalid UTF-8, on which dump() would throw without the replace
      // handler.
      plugins::build_application_commands(parsed.value, "Vantrel-dev-box", group, form(parts[0]),
                                          [](const std::string&) { return std::string("/b"); }, quiet)
          .dump(-1, ' ', false, Json::error_handler_t::replace);
      plugins::build_custom_launch_commands(parsed.value, group, form(parts[0]), quiet)
          .dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return 0;
}
