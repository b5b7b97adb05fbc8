/*
 * Checks how the systems catalogue updates, resolves and filters its JSON data. The fixture keeps
 * a user copy and a packaged copy in a temporary directory: update_systems_file() may install or
 * replace the user copy from the packaged one, and the queries answer from the user copy. Problems
 * surface in two ways, as an exception for broken JSON and as a log line for a missing file. The
 * last test leaves the fixture aside and reads the real packaged resource, so an edit to that
 * resource can fail it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "host/systems_catalogue.h"
#include "logs/log_system.h"
#include "test_support.h"

namespace vantrel {
namespace {

using platform::Json;

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { logging.configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false); }

  // Overwrites the user copy before building the catalogue, so a loop can call it once per case
  // without leftovers from the case before.
  host::SystemsCatalogue catalogue_with(const std::string& user_text) {
    testing::write_text(user_file(), user_text);
    return host::SystemsCatalogue(user_file(), logging.root());
  }
  std::filesystem::path user_file() const { return dir.path() / "systems.json"; }
  std::filesystem::path packaged_file() const { return dir.path() / "packaged.json"; }

  // Declared before `logging`, so the log system, whose files lie in this directory, is destroyed
  // first.
  testing::TempDir dir;
  logs::LogSystem logging;
};

TEST_F(CatalogueTest, VersionsCompareAsDecimalNumbers) {
  struct Case {
    const char* packaged;
    const char* user;
    bool replaced;
  };
  // 3.2 > 3.10 as numbers; text versions count as numbers too.
  const Case cases[] = {{"3.2", "3.10", true}, {"3.2", "3.2", false}, {"\"4\"", "3.9", true}, {"1", "2", false}};
  for (const auto& c : cases) {
    // The version is pasted in as raw JSON: `3.2` becomes a number, `"4"` with its quotes a
    // string. The tag then shows which file won, and equal versions keep the user's.
    testing::write_text(packaged_file(), std::string(R"({"version": )") + c.packaged + R"(, "systems": {}, "tag": "new"})");
    auto catalogue = catalogue_with(std::string(R"({"version": )") + c.user + R"(, "systems": {}, "tag": "old"})");
    catalogue.update_systems_file(packaged_file());
    EXPECT_EQ(Json::parse(testing::read_text(user_file()))["tag"], c.replaced ? "new" : "old")
        << c.packaged << " vs " << c.user;
  }
}

TEST_F(CatalogueTest, MissingUserCopyIsInstalledAndBadJsonStops) {
  testing::write_text(packaged_file(), R"({"version": 1, "systems": {}})");
  host::SystemsCatalogue catalogue(user_file(), logging.root());
  catalogue.update_systems_file(packaged_file());
  EXPECT_TRUE(std::filesystem::exists(user_file()));
  // An existing copy that does not parse raises JsonFileError, where a missing one was simply
  // installed.
  testing::write_text(user_file(), "{broken");
  EXPECT_THROW(catalogue.update_systems_file(packaged_file()), platform::JsonFileError);
}

TEST_F(CatalogueTest, QueueReferencesResolveOrDropTheSystem) {
  // A's reference becomes the "standard" list. B's names no list, yet B stays with its text
  // untouched, being inactive. C differs from D in giving its queues inline, and is dropped.
  auto catalogue = catalogue_with(R"({
    "version": 1,
    "queues": {"standard": [{"name": "standard"}, {"name": "debug"}]},
    "systems": {
      "A": {"name": "A", "active": true, "queues": "${{standard}}", "nodes": [{"name": "cpu"}, {"name": "gpu"}]},
      "B": {"name": "B", "active": false, "queues": "${{missing}}", "nodes": [{"name": "cpu"}, {"name": "bigmem"}]},
      "C": {"name": "C", "active": true, "queues": [{"name": "inline"}]},
      "D": {"name": "D", "active": true, "queues": "${{standard}}"}
    },
    "groups": {"all": ["A", "B"]}})");
  Json all = catalogue.get_all_systems();
  std::vector<std::string> names;
  for (auto& [name, record] : all.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(all["A"]["queues"][1]["name"], "debug");
  EXPECT_EQ(all["B"]["queues"], "${{missing}}");
  EXPECT_EQ(catalogue.get_hpc_by_name("C"), Json::object());
  // Active systems are numbered from 1 without gaps: B is passed over, so D gets 2.
  EXPECT_EQ(catalogue.get_active_hpc_names(), (std::map<int, std::string>{{1, "A"}, {2, "D"}}));
  EXPECT_EQ(catalogue.get_system_groups()["all"], Json::array({"A", "B"}));
  // Sorted because the order is not part of the check. "cpu" stands in A and B but is expected
  // once, and "bigmem" counts although B is inactive.
  auto types = catalogue.get_node_types();
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"bigmem", "cpu", "gpu"}));
}

TEST_F(CatalogueTest, MissingFileGivesEmptyResults) {
  host::SystemsCatalogue catalogue(user_file(), logging.root());
  EXPECT_TRUE(catalogue.get_all_systems().empty());
  EXPECT_TRUE(catalogue.get_node_types().empty());
  EXPECT_NE(testing::read_text(dir.path() / "logs" / "combined.log").find("No 'systems.json' file found!"),
            std::string::npos);
}

TEST(PackagedCatalogue, IsValidAndCoversEverySchedulerAndSignIn) {
  logs::LogSystem logging;
  host::SystemsCatalogue catalogue(std::filesystem::path(VANTREL_TEST_FIXTURES) / ".." / ".." / "resources" / "systems.json",
                                   logging.root());
  Json all = catalogue.get_all_systems();
  std::set<std::string> schedulers, auth_types;
  for (auto& [name, record] : all.items()) {
    schedulers.insert(record["scheduler"].get<std::string>());
    auth_types.insert(record["auth_type"].get<std::string>());
    EXPECT_TRUE(record["queues"].is_array()) << name;
    EXPECT_EQ(record["name"], name);
  }
  // Equality works both ways: a scheduler that disappears from the resource fails here, and so
  // does a new one until it is added to this set.
  EXPECT_EQ(schedulers, (std::set<std::string>{"PBS", "Slurm", "LSF"}));
  EXPECT_EQ(auth_types, (std::set<std::string>{"KAVROKerberos", "PKI", "DravoGateway"}));
}

}  // namespace
}  // namespace vantrel
