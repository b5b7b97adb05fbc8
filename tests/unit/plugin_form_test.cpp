// The plugin editor's form: what it saves and what it refuses.
#include <gtest/gtest.h>

#include "logs/logger.h"
#include "plugins/editor/plugin_form.h"

namespace vantrel {
namespace {

using plugins::FormError;
using plugins::Json;

// Feeds form text to format_plugin_form with a fixed set of two systems and one group. Nothing is
// written to disk: the tests look at the definition, the list of errors and the failure. Errors
// are faults the user can correct and are collected, while a failure means that the form has the
// wrong shape and ends the work.
class PluginFormTest : public ::testing::Test {
 protected:
  // The counts hold two entries that must not become node types: a "bigmem" of 0 and a "gpu" count
  // given as text.
  PluginFormTest()
      : node_types_(plugins::node_types_for_systems_and_groups(
            Json::parse(R"({"Sand": {"cpu": 4, "gpu": 2, "login": 1, "bigmem": 0}, "Dune": {"cpu": 8, "gpu": "2"}})"),
            groups_, {"cpu", "gpu", "login", "bigmem"}, log_)) {}

  // The text must be valid JSON, since it is parsed before the form code sees it.
  plugins::FormattedPlugin format(const std::string& form_text) {
    return plugins::format_plugin_form(Json::parse(form_text), {node_types_, groups_}, log_);
  }
  // A form around one application, to vary just that application.
  plugins::FormattedPlugin format_app(const std::string& app_text) {
    return format(R"({"filename": "x", "applications": [)" + app_text + "]}");
  }

  // Members are initialized in the order of their declaration, and node_types_ is computed from
  // groups_ and log_. It has to stay below both, or its initializer would use objects that do not
  // exist yet.
  logs::Logger log_{"plugins", logs::Level::Debug, nullptr};
  const Json groups_ = Json::parse(R"({"GPU": ["Sand", "Dune"]})");
  plugins::NodeTypeMap node_types_;
};

TEST_F(PluginFormTest, NodeTypesComeFromWholeCountsAndGroupsUniteTheirSystems) {
  EXPECT_EQ(node_types_["Sand"], (std::vector<std::string>{"cpu", "gpu", "login"}));
  // The "gpu" count of Dune is the text "2" and not a whole number, so that type is missing here.
  EXPECT_EQ(node_types_["Dune"], (std::vector<std::string>{"cpu"}));
  // Both systems offer "cpu", but the union lists it once.
  EXPECT_EQ(node_types_["GPU"], (std::vector<std::string>{"cpu", "gpu", "login"}));
  // A group named like a system is skipped, not merged into it.
  auto clash = plugins::node_types_for_systems_and_groups(Json::parse(R"({"Sand": {"cpu": 1}, "Dune": {"gpu": 1}})"),
                                                          Json::parse(R"({"Sand": ["Dune"]})"), {"cpu", "gpu"}, log_);
  // Merging would have added the "gpu" of Dune to this list.
  EXPECT_EQ(clash["Sand"], (std::vector<std::string>{"cpu"}));
}

TEST_F(PluginFormTest, FormBecomesTheDefinitionOfAPluginFile) {
  // The form has values to convert (a port as text, a description with line breaks, lists of
  // applications and parameters) and values to drop (nulls, the empty socket, and the "enum" of a
  // parameter that is not a select).
  auto result = format(R"({
    "filename": "web.json", "version": 1, "title": "Web", "description": "Serves files.\nOn a node.\n",
    "icon_filename": null, "availableOn": [{"name": "Sand", "nodeTypes": ["gpu"]}],
    "applications": [{"name": "http", "command": "python3 -m http.server ${port}", "port": "8642", "socket": "",
                      "path": "/", "ssl": false, "stop": null,
                      "params": [{"name": "port", "arg": "", "type": "string", "enum": ["a"]},
                                 {"name": "dir", "type": "select", "enum": ["/tmp", "/srv"], "default": null}]}]})");
  // The failure is dereferenced just when the assertion fails, which is when it holds a value.
  ASSERT_FALSE(result.failure) << *result.failure;
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.base_name, "web");
  // The line break that ends the description adds no empty last line. An empty "arg" is kept,
  // unlike an empty port or socket. Applications and parameters become objects keyed by name, and
  // the name is no longer repeated inside them.
  EXPECT_EQ(result.definition, Json::parse(R"({
    "version": 1, "title": "Web", "description": ["Serves files.", "On a node."],
    "available-on": ["Sand:gpu"],
    "applications": {"http": {"command": "python3 -m http.server ${port}", "port": 8642, "path": "/", "ssl": false,
                              "params": {"port": {"arg": "", "type": "string"},
                                         "dir": {"type": "select", "enum": ["/tmp", "/srv"]}}}}})"));
  EXPECT_EQ(result.definition.dump(), Json::parse(result.definition.dump()).dump());  // key order kept
}

TEST_F(PluginFormTest, AvailableOnNamesGroupsAndNodeTypesAsTheLaunchFormReadsThem) {
  struct Case {
    const char* place;
    const char* saved;
  };
  // Sand offers cpu, gpu and login. Choosing cpu and gpu, in either order, counts as choosing
  // everything, while adding login spells out all three. An empty or missing choice also gives the
  // bare name. A group gets the prefix "HPC-Group-" and follows the same rule: GPU has a login
  // type through Sand, yet cpu and gpu are enough for its bare name.
  const Case cases[] = {
      {R"({"name": "Sand", "nodeTypes": ["cpu", "gpu"]})", "Sand"},  // all but login: the bare name
      {R"({"name": "Sand", "nodeTypes": ["gpu", "cpu"]})", "Sand"},
      {R"({"name": "Sand", "nodeTypes": ["gpu"]})", "Sand:gpu"},
      {R"({"name": "Sand", "nodeTypes": ["cpu", "gpu", "login"]})", "Sand:cpu:gpu:login"},
      {R"({"name": "Sand", "nodeTypes": []})", "Sand"},
      {R"({"name": "Sand"})", "Sand"},
      {R"({"name": "GPU", "nodeTypes": ["cpu"]})", "HPC-Group-GPU:cpu"},
      {R"({"name": "GPU", "nodeTypes": ["cpu", "gpu"]})", "HPC-Group-GPU"},
      {R"({"name": "Nowhere", "nodeTypes": ["gpu"]})", "Nowhere:gpu"},  // unknown: kept as chosen
  };
  for (const auto& c : cases) {
    auto result = format(std::string(R"({"filename": "x", "applications": [], "availableOn": [)") + c.place + "]}");
    ASSERT_FALSE(result.failure) << c.place;
    EXPECT_EQ(result.definition["available-on"], Json::array({c.saved})) << c.place;
  }
  // An empty list of places leaves the key out instead of saving an empty list.
  EXPECT_FALSE(format(R"({"filename": "x", "applications": [], "availableOn": []})").definition.contains("available-on"));
}

TEST_F(PluginFormTest, PortsAreWholeNumbersInTheAllowedRange) {
  struct Case {
    const char* port;
    Json saved;  // what the definition holds
    bool refused;
  };
  // Each port is pasted into the form as JSON source, so "8080" within quotes is text and a bare
  // 56535 is a number. Both ends of the range are accepted. A refused port is still stored: "80"
  // becomes the number 80, while "web" and "80x" stay text. Of the two placeholders, just
  // ${FREE_PORT} is accepted.
  const Case cases[] = {
      {R"("8080")", 8080, false}, {"56535", 56535, false}, {"1024", 1024, false},
      {R"("80")", 80, true},      {"60000", 60000, true},  {"1023", 1023, true},
      {R"("56536")", 56536, true}, {R"("web")", "web", true}, {R"("80x")", "80x", true},
      {"8080.5", 8080.5, true}, {R"("${FREE_PORT}")", "${FREE_PORT}", false}, {R"("${OTHER}")", "${OTHER}", true},   {"true", true, true},    {R"("-2000")", -2000, true},
  };
  for (const auto& c : cases) {
    auto result = format_app(std::string(R"({"name": "a", "command": "c", "params": [], "port": )") + c.port + "}");
    ASSERT_FALSE(result.failure) << c.port;
    EXPECT_EQ(result.definition["applications"]["a"]["port"], c.saved) << c.port;
    std::vector<FormError> expected;
    // The 0 is the position of the one application. The empty braces mean that no parameter is
    // concerned.
    if (c.refused) expected.push_back({"Number", "port", "Port must be a whole number between 1024 and 56535", 0, {}});
    EXPECT_EQ(result.errors, expected) << c.port;
  }
  // An empty port or socket is left out rather than saved empty.
  auto result = format_app(R"({"name": "a", "command": "c", "params": [], "port": "", "socket": "/tmp/s"})");
  EXPECT_EQ(result.definition["applications"]["a"], Json::parse(R"({"command": "c", "socket": "/tmp/s", "params": {}})"));
}

TEST_F(PluginFormTest, NamingErrorsAreAllCollectedWithTheirPositions) {
  // The applications are numbered from 0: two named Jupyter, one without a name, and Lab with a
  // port that is not a number.
  auto result = format(R"({"title": "T", "applications": [
      {"name": "Jupyter", "command": "a", "port": 9000, "params": [{"name": "p"}, {"name": ""}, {"name": "p"}]},
      {"name": "Jupyter", "command": "b", "port": 9001, "params": []},
      {"command": "c", "port": 9002, "params": []},
      {"name": "Lab", "command": "d", "port": "http", "params": [{"type": "bool"}]}]})");
  // Naming and port errors do not count as a failure, so the check goes on to the last application
  // and reports everything at once.
  ASSERT_FALSE(result.failure);
  // The order is part of the expectation. A repeated application name is reported before the
  // checks of the single applications, which then follow by position. Within an application,
  // repeated parameter names come before missing ones, so position 2 is listed ahead of position
  // 1. The second use of a name gets the error, not the first, and an empty name counts as
  // missing.
  const std::vector<FormError> expected = {
      {"required", "filename", "No filename provided", {}, {}},
      {"unique", "name", "Application names must be unique.", 1, {}},
      {"unique", "name", "Parameter names must be unique per Application.", 0, 2},
      {"required", "name", "Param name is required", 0, 1},
      {"required", "name", "Application name is required", 2, {}},
      {"Number", "port", "Port must be a whole number between 1024 and 56535", 3, {}},
      {"required", "name", "Param name is required", 3, 0},
  };
  EXPECT_EQ(result.errors, expected);
  EXPECT_EQ(plugins::to_json(result.errors)[2],
            Json::parse(R"({"type": "unique", "name": "name", "description": "Parameter names must be unique per Application.",
                            "app_index": 0, "param_index": 2})"));
}

TEST_F(PluginFormTest, FileNamesArePlainNamesSavedUnderTheirBase) {
  // A repeated ending is removed completely: "myapp.json.json" is saved under "myapp".
  for (const char* name : {"myapp", "myapp.json", "myapp.json.json", "my app.json", "my_app"}) {
    auto result = format(std::string(R"({"applications": [], "filename": ")") + name + "\"}");
    EXPECT_TRUE(result.errors.empty()) << name;
    // The third character tells the names apart: it is a blank in "my app", an underscore in
    // "my_app" and an "a" in the others.
    EXPECT_EQ(result.base_name, name[2] == ' ' ? "my app" : name[2] == '_' ? "my_app" : "myapp") << name;
  }
  // The last name is unescaped twice, first by C++ and then by the JSON parser, so the form code
  // sees a single backslash.
  for (const char* name : {"../myapp.json", "folder/myapp.json", "/etc/passwd", ".hidden.json", "-rf.json", "..",
                           "a..b.json", ".json", "back\\\\slash.json"}) {
    auto result = format(std::string(R"({"applications": [], "filename": ")") + name + "\"}");
    ASSERT_EQ(result.errors.size(), 1u) << name;
    EXPECT_EQ(result.errors[0].type, "filename") << name;
    EXPECT_EQ(result.errors[0].name, "filename") << name;
    // A refused name leaves the base name empty, so no part of it can end up in a path.
    EXPECT_EQ(result.base_name, "") << name;
  }
}

TEST_F(PluginFormTest, FormsOfAnotherShapeFailWithTheReasonAndTheErrorsSoFar) {
  struct Case {
    const char* form;
    const char* failure;
  };
  // Each row has one value of the wrong JSON type, and the message names the key or the rule. A
  // form without "applications" gets the same answer as one where it is not a list.
  const Case cases[] = {
      {R"([1, 2])", "The plugin form must be a JSON object"},
      {R"({"description": ["a", "b"], "applications": []})", "'description' must be text with line breaks"},
      {R"({"applications": {"a": {}}})", "'applications' must be a list"},
      {R"({})", "'applications' must be a list"},
      {R"({"applications": [7]})", "Each application must be an object"},
      {R"({"applications": [{"name": "a", "params": {"p": {}}}]})", "'params' must be a list"},
      {R"({"applications": [{"name": 3}]})", "A name must be text"},
      {R"({"availableOn": "Sand", "applications": []})", "'availableOn' must be a list"},
      {R"({"availableOn": [{"name": "Sand", "nodeTypes": "gpu"}], "applications": []})",
       "'nodeTypes' must be a list of node types"},
      {R"({"filename": 5, "applications": []})", "'filename' must be text"},
  };
  for (const auto& c : cases) {
    auto result = format(c.form);
    // ASSERT ends the test here when there is no failure, because the next line dereferences it.
    ASSERT_TRUE(result.failure) << c.form;
    EXPECT_EQ(*result.failure, c.failure) << c.form;
  }
  // Errors found before the fault are kept for the answer.
  EXPECT_EQ(format(R"({"applications": [{"name": "a", "params": "x"}]})").errors.size(), 1u);  // the filename
}

TEST_F(PluginFormTest, NullsGoFromObjectsButStayInLists) {
  // "extra" is not a key the form knows, and it shows that unknown keys are carried over to the
  // definition.
  auto result = format(R"({"filename": "x", "title": null, "extra": {"keep": 1, "drop": null, "list": [null, {"n": null}]},
                           "applications": [{"name": "a", "command": "c", "port": 2000, "ssl": null, "params": []}]})");
  // Nulls are removed from nested objects too, so "drop" goes. A list is copied as it is, without
  // a look inside, and so even the object in it keeps its null "n".
  EXPECT_EQ(result.definition, Json::parse(R"({"extra": {"keep": 1, "list": [null, {"n": null}]},
                                              "applications": {"a": {"command": "c", "port": 2000, "params": {}}}})"));
}

}  // namespace
}  // namespace vantrel
