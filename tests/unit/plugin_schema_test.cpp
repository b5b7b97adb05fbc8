#include <gtest/gtest.h>

#include <filesystem>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "host/json_file.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

const fs::path kResources = fs::path(VANTREL_TEST_FIXTURES) / ".." / ".." / "resources";

// The plugin schema, as the editor checks definitions against it.
class PluginSchemaTest : public ::testing::Test {
 protected:
  PluginSchemaTest() {
    schema_json_ = nlohmann::json::parse(host::read_json_file(kResources / "tests" / "plugin-schema.json").dump());
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(schema_json_);
    parser.populateSchema(adapter, schema_);
  }

  // The schema's complaints; empty when the definition is valid.
  std::string errors(const nlohmann::json& definition) {
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(definition);
    if (validator.validate(schema_, target, &results)) return "";
    std::string text;
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
      std::string where;
      for (const auto& part : error.context) where += part;
      text += where + ": " + error.description + "\n";
    }
    return text.empty() ? "invalid" : text;
  }

  nlohmann::json schema_json_;
  valijson::Schema schema_;
};

TEST_F(PluginSchemaTest, EveryPackagedPluginIsValid) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(kResources / "deployed")) {
    if (entry.path().extension() != ".json") continue;
    auto definition = nlohmann::json::parse(host::read_json_file(entry.path()).dump());
    EXPECT_EQ(errors(definition), "") << entry.path().filename();
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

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
  for (const char* text : valid) EXPECT_EQ(errors(nlohmann::json::parse(text)), "") << text;
}

TEST_F(PluginSchemaTest, RefusesBrokenDefinitions) {
  struct Case {
    const char* what;
    const char* text;
  };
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
  for (const auto& c : cases) EXPECT_NE(errors(nlohmann::json::parse(c.text)), "") << c.what;
}

}  // namespace
}  // namespace vantrel
