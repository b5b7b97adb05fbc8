/*
 * Checks the plugin schema from three sides: the definitions in the resources folder, hand-written
 * ones that must pass, and broken ones that must not. Each test turns JSON into a Json value and
 * hands it to errors(), which flattens the schema's violations into one string. An empty string
 * means valid, so the tests only compare with "". GoogleTest builds a new fixture for each test,
 * so the schema file is loaded afresh every time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include "platform/json_file.h"
#include "plugins/editor/plugin_schema.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Goes up two levels from the fixtures folder, so these tests read the resources in the source
// tree and an edit there shows up here.
const fs::path kSchemaResources = fs::path(VANTREL_TEST_FIXTURES) / ".." / ".." / "resources";

// The plugin schema file the editor checks saves against.
class PluginSchemaTest : public ::testing::Test {
 protected:
  // The schema's complaints; empty when the definition is valid.
  std::string errors(const platform::Json& definition) {
    std::string text;
    for (const auto& violation : schema_.violations(definition)) {
      std::string where;
      // Builds a pointer-like location: the path parts applications, a, port become
      // "/applications/a/port", followed by ": " and the message. A violation with an empty path
      // leaves nothing before the colon.
      for (const auto& part : violation.path) where += "/" + part;
      text += where + ": " + violation.message + "\n";
    }
    return text;
  }

  plugins::PluginSchema schema_{plugins::plugin_schema_file(kSchemaResources)};
};

TEST_F(PluginSchemaTest, EveryPackagedPluginIsValid) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(kSchemaResources / "deployed")) {
    // Other file types in the folder are passed over, and the iterator doesn't descend into
    // subfolders.
    if (entry.path().extension() != ".json") continue;
    auto definition = platform::read_json_file(entry.path());
    EXPECT_EQ(errors(definition), "") << entry.path().filename();
    ++checked;
  }
  // Without this floor, an empty folder would let the loop run zero times and the test pass with
  // nothing checked.
  EXPECT_GE(checked, 4);
}

// Covers the accepted edges: ports 1024 and 56535, the text ${FREE_PORT} in place of a number, a
// socket instead of a port, and a version given as text. In the custom plugin the ports and
// sockets sit under remote_apps, and the application itself has neither.
TEST_F(PluginSchemaTest, AcceptsWhatADefinitionMayHold) {
  const char* valid[] = {
      R"({"applications": {}})",
      R"({"version": "1.10", "title": "t", "description": ["a", "b"], "icon_filename": "data:image/png;base64,AA==",
          "available-on": ["Kestrel", "HPC-Group-GPU:gpu:bigmem"], "restricted": {"param": "mode", "value": "x"},
          "browser_only": {"anything": [1]},
          "applications": {
            "a": {"command": "run ${m}", "params": {"m": {"arg": "--m", "type": "string", "enum": ["x", "y"]},
                                                    "d": {"type": "bool", "default": "--debug"}},
                  "port": 1024, "path": "/?t=${RAND_PASSWORD}", "ssl": true, "stop": "pkill run", "icon_filename": "a.png"},
            "b": {"command": "b", "params": {}, "socket": "$HOME/.Vantrel/.sockets/$RANDOM16"},
            "c": {"command": "c", "params": {}, "port": "${FREE_PORT}"},
            "d": {"command": "d", "params": {}, "port": 56535}}})",
      R"({"plugin_type": "custom", "applications": {"job": {"command": "submit", "params": {}, "remote_apps": {
            "web": {"port": 8642, "path": "", "ssl": false, "runsOnPolicy": "FirstNode"},
            "gpu": {"socket": "/tmp/s", "runsOnPolicy": "FirstNodeOfType", "policyNodeType": "gpu"},
            "all": {"port": 9000, "runsOnPolicy": "AllNodesOfType"}}}}})",
  };
  for (const char* text : valid) EXPECT_EQ(errors(platform::Json::parse(text)), "") << text;
}

TEST_F(PluginSchemaTest, RefusesBrokenDefinitions) {
  struct Case {
    const char* what;
    const char* text;
  };
  // Apart from its one named fault, a case should stay valid, or it could be refused for another
  // reason and prove nothing. 1023 and 56536 lie just outside the limits accepted above.
  const Case cases[] = {
      {"port and socket", R"({"applications": {"a": {"command": "x", "params": {}, "port": 8888, "socket": "/s"}}})"},
      {"neither port nor socket", R"({"applications": {"a": {"command": "x", "params": {}}}})"},
      {"port below 1024", R"({"applications": {"a": {"command": "x", "params": {}, "port": 1023}}})"},
      {"port above 56535", R"({"applications": {"a": {"command": "x", "params": {}, "port": 56536}}})"},
      {"port as other text", R"({"applications": {"a": {"command": "x", "params": {}, "port": "8888"}}})"},
      {"missing command", R"({"applications": {"a": {"params": {}, "port": 8888}}})"},
      {"missing params", R"({"applications": {"a": {"command": "x", "port": 8888}}})"},
      {"no applications", R"({"version": 1})"},
      {"version not a number", R"({"version": "one", "applications": {}})"},
      {"restriction without value", R"({"restricted": {"param": "m"}, "applications": {}})"},
      {"custom without remote_apps", R"({"plugin_type": "custom", "applications": {"a": {"command": "x", "params": {}}}})"},
      {"unknown policy", R"({"plugin_type": "custom", "applications": {"a": {"command": "x", "params": {},
          "remote_apps": {"w": {"port": 9000, "runsOnPolicy": "Everywhere"}}}}})"},
      {"node type policy without type", R"({"plugin_type": "custom", "applications": {"a": {"command": "x",
          "params": {}, "remote_apps": {"w": {"port": 9000, "runsOnPolicy": "FirstNodeOfType"}}}}})"},
  };
  for (const auto& c : cases) EXPECT_NE(errors(platform::Json::parse(c.text)), "") << c.what;
}

}  // namespace
}  // namespace vantrel
