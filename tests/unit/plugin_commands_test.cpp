/*
 * Checks how a plugin definition and the browser's form become command records, from filling in
 * one command up to the records of a whole group. The first tests call the substitution and lookup
 * helpers directly with small forms. The fixture tests pass a group of three applications through
 * the builders and compare the resulting JSON. The builders report errors through the logger and
 * not in their result, so the fixture attaches a recording handler and the tests read the messages
 * there. Records follow the order of the applications in the definition, and tests index them by
 * that position.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "logs/logger.h"
#include "plugins/command_builder.h"
#include "recording_log.h"

namespace vantrel {
namespace {

using platform::Json;
using plugins::_replace_cmd_values;

// The browser's form: one entry per application with its parameters.
Json form(const std::string& app, const Json& params) {
  Json entry = Json{{"name", app}, {"params", Json::array()}};
  // Each value keeps its JSON type, so the 42 of one case below arrives as a number and not as
  // text.
  for (auto& [name, value] : params.items()) entry["params"].push_back(Json{{"name", name}, {"value", value}});
  return Json::array({entry});
}

// This port is not what a command prints: "--port 8888" takes its number from the form value, as
// the case with "1; rm -rf ~" in that place shows.
Json run_entry(const std::string& command, const Json& params) {
  return Json{{"command", command}, {"params", params}, {"port", 8888}};
}

TEST(PluginCommandTest, Substitution) {
  // An "arg" is put before the value, and a bool's "default" is what "true" prints. There is no
  // entry for "unknown", which is why its placeholder stays in the command.
  const Json params = Json::parse(R"({
    "port_opt": {"arg": "--port"}, "dir": {}, "debug": {"type": "bool", "default": "--debug"},
    "quiet": {"type": "bool"}, "name": {"type": "string"}})");
  struct Case {
    const char* command;
    Json values;
    const char* expected;
  };
  // For a bool, "true" gives the default, or nothing without one, "false" is printed as that word,
  // and an empty value gives nothing. An unclosed placeholder stays as written. A single quote
  // inside a quoted word ends the quotes, adds an escaped quote and opens them again, so it's
  // becomes 'it'\''s'.
  const Case cases[] = {
      // An empty value leaves the blank before it.
      {"run ${port_opt} ${dir}", {{"port_opt", "8888"}}, "run --port 8888 "},
      {"run ${debug}", {{"debug", "true"}}, "run --debug"},
      {"run ${debug}", {{"debug", "false"}}, "run false"},
      {"run ${debug}", {{"debug", ""}}, "run "},
      {"run ${quiet}", {{"quiet", "true"}}, "run "},
      {"run ${dir} ${dir}", {{"dir", "/scratch/a"}}, "run /scratch/a /scratch/a"},
      {"run ${unknown} ${dir}", {{"dir", "x"}}, "run ${unknown} x"},
      {"run ${dir", {{"dir", "x"}}, "run ${dir"},
      {"run ${dir}", {{"dir", 42}}, "run 42"},
      // Values a site's users type keep working unquoted.
      {"run ${dir}", {{"dir", "~/work"}}, "run ~/work"},
      {"run ${dir}", {{"dir", "$WORKDIR/run-1"}}, "run $WORKDIR/run-1"},
      {"run ${dir}", {{"dir", "${WORKDIR}/a"}}, "run ${WORKDIR}/a"},
      // Anything else reaches the remote shell as one quoted word.
      {"run ${dir}", {{"dir", "my notebooks"}}, "run 'my notebooks'"},
      {"run ${port_opt}", {{"port_opt", "1; rm -rf ~"}}, "run --port '1; rm -rf ~'"},
      {"run ${dir}", {{"dir", "$(touch /tmp/x)"}}, "run '$(touch /tmp/x)'"},
      {"run ${dir}", {{"dir", "`id`"}}, "run '`id`'"},
      {"run ${dir}", {{"dir", "it's"}}, "run 'it'\\''s'"},
      {"run ${dir}", {{"dir", "a\nb"}}, "run 'a\nb'"},
      {"run ${dir}", {{"dir", "$"}}, "run '$'"},
      // A value holding a placeholder is not filled in again.
      {"run ${dir} ${name}", {{"dir", "${name}"}, {"name", "n"}}, "run ${name} n"},
      {"run ${dir} ${name}", {{"dir", "a ${name}"}, {"name", "n"}}, "run 'a ${name}' n"},
  };
  for (const auto& c : cases) {
    // The empty object stands for a group without a restriction rule, so "restricted" has to stay
    // false in each case.
    auto result = _replace_cmd_values(form("app", c.values), "app", run_entry(c.command, params), Json::object());
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.command, c.expected) << c.command << " with " << c.values.dump();
    EXPECT_FALSE(result.restricted);
  }
}

TEST(PluginCommandTest, OnlyTheFirstEntryOfANameCounts) {
  // Entry 1 holds "dir" twice and entry 2 repeats the name "app", so "second" or "third" in a
  // result would mean that a later duplicate had won.
  Json applications = Json::parse(R"([
    {"name": "other", "params": [{"name": "dir", "value": "other"}]},
    {"name": "app", "params": [{"name": "dir", "value": "first"}, {"name": "dir", "value": "second"}]},
    {"name": "app", "params": [{"name": "dir", "value": "third"}]}])");
  EXPECT_EQ(plugins::_get_app_index(applications, "app"), 1u);
  EXPECT_EQ(plugins::_get_app_index(applications, "missing"), std::nullopt);
  EXPECT_EQ(plugins::_get_param_value(applications, 1, "dir"), Json("first"));
  EXPECT_EQ(plugins::_get_param_value(applications, 1, "none"), std::nullopt);
  // A missing application index passes through as a missing value, so the result of _get_app_index
  // can be handed on unchecked.
  EXPECT_EQ(plugins::_get_param_value(applications, std::nullopt, "dir"), std::nullopt);
  auto result = _replace_cmd_values(applications, "app", run_entry("run ${dir}", {{"dir", Json::object()}}),
                                    Json::object());
  EXPECT_EQ(result.command, "run first");
}

TEST(PluginCommandTest, RestrictionMatchesTheExactReplacement) {
  const Json rule = {{"param", "mode"}, {"value", "exclusive"}};
  struct Case {
    Json mode_entry;
    const char* value;
    bool restricted;
  };
  // The rule is compared with the text that replaces the placeholder, argument included. In the
  // last row ${mode} becomes "--mode exclusive", which is not equal to "exclusive", so the command
  // is not restricted.
  const Case cases[] = {{Json::object(), "exclusive", true},
                        {Json::object(), "shared", false},
                        {Json::object(), "", false},
                        {{{"arg", "--mode"}}, "exclusive", false}};
  for (const auto& c : cases) {
    auto result = _replace_cmd_values(form("app", {{"mode", c.value}}), "app",
                                      run_entry("run ${mode}", {{"mode", c.mode_entry}}), rule);
    EXPECT_EQ(result.restricted, c.restricted) << c.value << " " << c.mode_entry.dump();
  }
}

// googletest builds a new fixture for each test, so a test may edit plugins_data_ without
// disturbing the others.
class PluginBuildTest : public ::testing::Test {
 protected:
  // The members are constructed before this body runs, so log_ and errors_ are ready here although
  // they are declared further down.
  PluginBuildTest() { log_.add_handler(errors_); }

  Json build(const std::string& system = "SandSlurm", const Json& applications = Json::array()) {
    return plugins::build_application_commands(plugins_data_, system, "tools", applications, bashrc_, log_);
  }
  std::vector<std::string> names(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["name"]);
    return out;
  }

  // The order matters: "web" is record 0, "sock" record 1 and "free" record 2. The key "extra" is
  // there to show that unknown keys do not reach a record.
  Json plugins_data_ = Json::parse(R"({"tools": {"restricted": {"param": "mode", "value": "x"}, "applications": {
    "web": {"command": "web ${mode}", "params": {"mode": {}}, "port": 8080, "path": "/?t=${RAND_PASSWORD}",
            "ssl": true, "stop": "pkill web", "extra": 1},
    "sock": {"command": "sock", "params": {}, "socket": "/tmp/app.sock"},
    "free": {"command": "free --port ${FREE_PORT}", "params": {}, "port": "${FREE_PORT}", "socket": ""}
  }}})");
  // Every system gets a path from this lookup, so a missing prefix on a command comes from the
  // builder's choice and not from an empty path.
  plugins::BashrcLookup bashrc_ = [](const std::string& system) {
    return system == plugins::kDevBoxSystem ? std::string("/home/dev/.bashrc") : std::string("/etc/bashrc");
  };
  std::shared_ptr<testing::RecordingLog> errors_ = std::make_shared<testing::RecordingLog>();
  logs::Logger log_{"utils", logs::Level::Debug, nullptr};
};

TEST_F(PluginBuildTest, RecordsOfAStandardGroup) {
  // The form's "x" equals the value in the group's rule, which makes "web" restricted. The other
  // two applications have no entry in the form and stay unrestricted.
  Json records = build("SandSlurm", form("web", {{"mode", "x"}}));
  ASSERT_EQ(records.size(), 3u) << errors_->events("error").size();
  // The ${RAND_PASSWORD} in the path is passed on unfilled. In the next record, "stop" and "path"
  // are null because the definition lacks them, and the socket path takes the place of the port.
  EXPECT_EQ(records[0], Json::parse(R"({"name": "web", "app_group": "tools", "remote_port": 8080,
    "command": "web x", "stop": "pkill web", "path": "/?t=${RAND_PASSWORD}", "restricted": true, "ssl": true,
    "is_socket": false})"));
  EXPECT_EQ(records[1], Json::parse(R"({"name": "sock", "app_group": "tools", "remote_port": "/tmp/app.sock",
    "command": "sock", "stop": null, "path": null, "restricted": false, "ssl": false, "is_socket": true})"));
  // An empty socket is no socket: the port is where the application serves.
  EXPECT_EQ(records[2]["remote_port"], "${FREE_PORT}");
  EXPECT_EQ(records[2]["command"], "free --port ${FREE_PORT}");
  EXPECT_FALSE(records[2]["is_socket"]);
  EXPECT_TRUE(errors_->events("error").empty());
}

TEST_F(PluginBuildTest, DevelopmentSystemSourcesItsBashrcFirst) {
  // rfind with position 0 can match just at the start, so a result of 0 means that the command
  // begins with the prefix.
  for (const auto& record : build(plugins::kDevBoxSystem))
    EXPECT_EQ(record["command"].get<std::string>().rfind(". /home/dev/.bashrc ; ", 0), 0u) << record.dump();
  EXPECT_EQ(build("SandSlurm")[1]["command"], "sock");
}

TEST_F(PluginBuildTest, BrokenApplicationsEndTheBuildingWithWhatWasBuilt) {
  struct Case {
    const char* what;
    Json entry;
    const char* error;
  };
  // Each entry replaces "sock", the middle application. "web" is already built by then, and "free"
  // is valid but comes after the fault, so it is left out.
  const Case cases[] = {
      {"both", {{"command", "x"}, {"params", Json::object()}, {"port", 1}, {"socket", "/s"}},
       "Cannot provide values for both 'port' and 'socket' in plugin file!"},
      {"neither", {{"command", "x"}, {"params", Json::object()}}, "application 'sock' provides neither 'port' nor 'socket'"},
      {"no command", {{"params", Json::object()}, {"port", 1}}, "application 'sock' has no 'command'"},
      {"no params", {{"command", "x"}, {"port", 1}}, "application 'sock' has no 'params'"},
  };
  for (const auto& c : cases) {
    plugins_data_["tools"]["applications"]["sock"] = c.entry;
    // Clearing the log for each case lets the count below prove that one broken entry gives
    // exactly one error.
    errors_->clear();
    EXPECT_EQ(names(build()), std::vector<std::string>{"web"}) << c.what;
    ASSERT_EQ(errors_->events("error").size(), 1u) << c.what;
    EXPECT_EQ(errors_->events("error")[0], std::string("Unable to build application commands for plugin 'tools': ") + c.error);
  }
}

TEST_F(PluginBuildTest, BrokenGroupsGiveNoRecords) {
  // The rule now has a "param" but no "value". The edits add up: the second build sees this rule
  // and no applications either.
  plugins_data_["tools"]["restricted"] = Json{{"param", "mode"}};
  EXPECT_TRUE(build().empty());
  plugins_data_["tools"].erase("applications");
  EXPECT_TRUE(build().empty());
  EXPECT_TRUE(plugins::build_application_commands(plugins_data_, "S", "unknown", Json::array(), bashrc_, log_).empty());
  // The log is not cleared in between, so three builds leave three errors.
  EXPECT_EQ(errors_->events("error").size(), 3u);
}

TEST_F(PluginBuildTest, CustomGroupsGiveLaunchRecords) {
  // Here "remote_apps" is required instead of a port or socket. The group has no "restricted"
  // rule, which gives false in the record.
  Json data = Json::parse(R"({"batch": {"plugin_type": "custom", "applications": {
    "first": {"command": "submit ${q}", "params": {"q": {"arg": "-q"}},
              "remote_apps": {"web": {"port": 8642, "runsOnPolicy": "FirstNode"}}},
    "second": {"command": "submit", "params": {}}
  }}})");
  // "second" lacks "remote_apps", so building ends there and the finished record of "first" is
  // still returned.
  Json records = plugins::build_custom_launch_commands(data, "batch", form("first", {{"q", "debug"}}), log_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], Json::parse(R"({"name": "first", "app_group": "batch", "command": "submit -q debug",
    "restricted": false, "remote_apps": {"web": {"port": 8642, "runsOnPolicy": "FirstNode"}}})"));
  ASSERT_EQ(errors_->events("error").size(), 1u);
  EXPECT_EQ(errors_->events("error")[0], "Unable to build application commands for plugin 'batch': application 'second' has no 'remote_apps'");
}

}  // namespace
}  // namespace vantrel
