#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "logs/logger.h"
#include "plugins/plugin_catalogue.h"
#include "plugins/plugin_files.h"
#include "recording_log.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using plugins::PluginCatalogue;

std::string definition(const std::string& version, const std::string& tag, const std::string& extra = "") {
  return R"({"version": )" + version + R"(, "title": ")" + tag + R"(", )" + extra +
         R"("applications": {"app": {"command": "run", "params": {}, "port": 8888}}})";
}

// A packaged folder (with a README and two definitions), an icons folder
// and an empty user folder, in a temporary tree.
class PluginFilesTest : public ::testing::Test {
 protected:
  PluginFilesTest() {
    log_.add_handler(recorded_);
    testing::write_text(packaged() / "README", "packaged readme\n");
    testing::write_text(packaged() / "jupyter.json", definition("2", "packaged jupyter"));
    testing::write_text(packaged() / "desktop.json", definition("1", "packaged desktop"));
    testing::write_text(folders_.icons_dir / "jupyter.png", "png");
    fs::create_directories(user());
  }

  const fs::path& user() const { return folders_.plugins_dir; }
  const fs::path& packaged() const { return folders_.packaged_plugins_dir; }
  std::string title_in_user_file(const std::string& name) {
    return Json::parse(testing::read_text(user() / name))["title"];
  }
  std::shared_ptr<const plugins::PluginCatalogueData> start_and_reload(PluginCatalogue& catalogue) {
    catalogue.install();
    EXPECT_EQ(catalogue.reload_plugins(), std::nullopt);
    return catalogue.snapshot();
  }

  testing::TempDir dir_;
  plugins::PluginFolders folders_ = plugins::plugin_folders(dir_.path() / "home/.Vantrel/plugins", dir_.path() / "res");
  std::shared_ptr<testing::RecordingLog> recorded_ = std::make_shared<testing::RecordingLog>();
  logs::Logger log_{"plugins", logs::Level::Debug, nullptr};
};

TEST_F(PluginFilesTest, FirstStartSeedsEverythingAndSkipsTheVersionCheck) {
  testing::write_text(user() / "notes.txt", "not a plugin");
  PluginCatalogue catalogue(folders_, log_);
  catalogue.install();
  EXPECT_TRUE(recorded_->has("warning", "No plugins files detected. Copying packaged plugins files."));
  EXPECT_EQ(testing::read_text(user() / "README"), "packaged readme\n");
  EXPECT_EQ(plugins::get_all_user_plugin_files(user()), (std::vector<std::string>{"desktop.json", "jupyter.json"}));
  EXPECT_FALSE(fs::exists(user() / "notes.txt"));  // the folder is made afresh
  struct stat st{};
  ASSERT_EQ(stat(user().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((user() / "jupyter.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An older user copy made now would not be compared on this run.
  testing::write_text(user() / "jupyter.json", definition("1", "user jupyter"));
  catalogue.reload_plugins();
  EXPECT_EQ(catalogue.snapshot()->PLUGINS_DATA["jupyter"]["title"], "user jupyter");
}

TEST_F(PluginFilesTest, VersionsCompareAsDecimalNumbersOnTheFirstReloadOnly) {
  struct Case {
    std::string packaged, user;
    bool replaced;
  };
  // 1.10 is the number 1.1; a text holding a number counts as that number.
  const Case cases[] = {{"1.10", "1.9", false}, {"1.5", "2", false}, {"2", "1.5", true},
                        {"\"3\"", "2.5", true}, {"2", "2", false}};
  for (const auto& c : cases) {
    testing::write_text(packaged() / "jupyter.json", definition(c.packaged, "packaged jupyter"));
    testing::write_text(user() / "jupyter.json", definition(c.user, "user jupyter", R"("edited": true, )"));
    PluginCatalogue catalogue(folders_, log_);
    auto data = start_and_reload(catalogue);
    const std::string expected = c.replaced ? "packaged jupyter" : "user jupyter";
    EXPECT_EQ(data->PLUGINS_DATA["jupyter"]["title"], expected) << c.packaged << " vs " << c.user;
    EXPECT_EQ(title_in_user_file("jupyter.json"), expected);
    if (c.replaced) {
      // Later reloads of the same run leave a newly older copy alone.
      testing::write_text(user() / "jupyter.json", definition("0", "user again"));
      catalogue.reload_plugins();
      EXPECT_EQ(catalogue.snapshot()->PLUGINS_DATA["jupyter"]["title"], "user again");
    }
  }
}

TEST_F(PluginFilesTest, DeletedPackagedFileComesBackAndMissingVersionIsOnlyWarned) {
  testing::write_text(user() / "desktop.json", R"({"title": "mine", "applications": {}})");
  PluginCatalogue catalogue(folders_, log_);
  auto data = start_and_reload(catalogue);
  EXPECT_TRUE(recorded_->has("info", "Copying jupyter.json to plugins dir."));
  EXPECT_TRUE(fs::exists(user() / "jupyter.json"));
  EXPECT_TRUE(recorded_->has("warning", "Cannot check version for 'desktop.json'. Missing 'version' parameter."));
  EXPECT_EQ(data->PLUGINS_DATA["desktop"]["title"], "mine");
}

TEST_F(PluginFilesTest, BadFilesAreSkippedOneByOne) {
  testing::write_text(user() / "My Apps.json", definition("1", "blank"));
  testing::write_text(user() / "broken.json", "{\"applications\": ");
  testing::write_text(user() / "list.json", "[1, 2]");
  testing::write_text(user() / ".hidden.json", definition("1", "hidden"));
  testing::write_text(user() / "my_apps.json", definition("1", "underscore"));
  PluginCatalogue catalogue(folders_, log_);
  auto data = start_and_reload(catalogue);
  EXPECT_TRUE(recorded_->has("error",
                             "Vantrel does not allow spaces in plugin filenames. Either replace spaces with "
                             "underscores or remove them from the filename.  Skipping 'My Apps.json' for the "
                             "previously mentioned reason."));
  EXPECT_TRUE(recorded_->has("error", "File content for list.json was not parsed into a dict. Skipping file"));
  std::vector<std::string> groups;
  for (auto& [group, value] : data->PLUGINS_DATA.items()) groups.push_back(group);
  EXPECT_EQ(groups, (std::vector<std::string>{"desktop", "jupyter", "my_apps"}));
}

TEST_F(PluginFilesTest, DefinitionWithoutApplicationsKeepsThePreviousCatalogue) {
  PluginCatalogue catalogue(folders_, log_);
  auto before = start_and_reload(catalogue);
  testing::write_text(user() / "bad.json", R"({"version": 1})");
  EXPECT_EQ(catalogue.reload_plugins(),
            "Plugin file 'bad.json' has no 'applications' object; the plugins were not reloaded.");
  EXPECT_EQ(catalogue.snapshot(), before);
  EXPECT_EQ(before->PLUGINS_DATA.size(), 2u);
}

TEST_F(PluginFilesTest, RetiredFilesAreDeletedAndLeaveNoIcons) {
  const std::string retired(plugins::DEPRECATED_PLUGIN_FILENAMES[0]);
  testing::write_text(user() / retired,
                      R"({"applications": {"old-app": {"icon_filename": "jupyter.png", "command": "x"}}})");
  PluginCatalogue catalogue(folders_, log_);
  auto data = start_and_reload(catalogue);
  EXPECT_FALSE(fs::exists(user() / retired));
  EXPECT_TRUE(recorded_->has("warning", "Removed deprecated plugin file '" + retired + "'."));
  EXPECT_FALSE(data->PLUGINS_DATA.contains(retired.substr(0, retired.size() - 5)));
  EXPECT_FALSE(data->APP_ICONS.contains("old-app"));
}

TEST_F(PluginFilesTest, IconPaths) {
  const fs::path icons = folders_.icons_dir;
  const std::string inline_png = "data:image/png;base64,iVBORw0KGgo=";
  EXPECT_EQ(plugins::get_icon_path(icons, "jupyter.png"), "assets/jupyter.png");
  EXPECT_EQ(plugins::get_icon_path(icons, "missing.png"), "assets/dravo-icon.jpg");
  EXPECT_EQ(plugins::get_icon_path(icons, ""), "assets/dravo-icon.jpg");
  EXPECT_EQ(plugins::get_icon_path(icons, "../res/ui/assets/jupyter.png"), "assets/dravo-icon.jpg");
  EXPECT_EQ(plugins::get_icon_path(icons, inline_png), inline_png);

  testing::write_text(user() / "a.json", R"({"icon_filename": ")" + inline_png +
                                             R"(", "applications": {"shared": {"icon_filename": "missing.png"}}})");
  testing::write_text(user() / "b.json",
                      R"({"applications": {"shared": {"icon_filename": "jupyter.png"}, "plain": {}}})");
  PluginCatalogue catalogue(folders_, log_);
  auto data = start_and_reload(catalogue);
  EXPECT_EQ(data->PLUGIN_ICONS["a"], inline_png);
  EXPECT_EQ(data->PLUGIN_ICONS["b"], "assets/dravo-icon.jpg");
  EXPECT_EQ(data->APP_ICONS["shared"], "assets/jupyter.png");  // the group read last wins
  EXPECT_FALSE(data->APP_ICONS.contains("plain"));
}

TEST_F(PluginFilesTest, ReadmeFollowsThePackagedOne) {
  PluginCatalogue catalogue(folders_, log_);
  catalogue.install();
  testing::write_text(user() / "README", "edited");
  plugins::update_readme(user(), packaged(), log_);
  EXPECT_TRUE(recorded_->has("info", "Updating plugins README file."));
  EXPECT_EQ(testing::read_text(user() / "README"), "packaged readme\n");
  fs::remove(user() / "README");
  plugins::update_readme(user(), packaged(), log_);
  EXPECT_EQ(testing::read_text(user() / "README"), "packaged readme\n");
}

TEST_F(PluginFilesTest, LegacyFileBecomesOneFilePerGroup) {
  testing::write_text(user() / "plugins.json", R"({
    "version": 3,
    "jupyter": {"title": "old packaged jupyter", "applications": {}},
    "My Tools": {"title": "user tools", "applications": {"t": {"command": "tool", "params": {}, "port": 2000}}},
    "../escaped": {"title": "outside", "applications": {}}
  })");
  PluginCatalogue catalogue(folders_, log_);
  auto data = start_and_reload(catalogue);
  EXPECT_FALSE(fs::exists(user() / "plugins.json"));
  EXPECT_TRUE(recorded_->has("info", "Creating user specific plugin files for My Tools, ../escaped"));
  EXPECT_FALSE(fs::exists(user().parent_path() / "escaped.json"));
  EXPECT_EQ(title_in_user_file("My_Tools.json"), "user tools");
  EXPECT_EQ(title_in_user_file("jupyter.json"), "packaged jupyter");
  EXPECT_EQ(testing::read_text(user() / "My_Tools.json").substr(0, 3), "{\n ");  // one blank per level
  EXPECT_TRUE(data->PLUGINS_DATA.contains("My_Tools"));
}

TEST_F(PluginFilesTest, LegacyFileThatIsNotJsonStopsTheStart) {
  testing::write_text(user() / "plugins.json", "{not json");
  testing::write_text(user() / "mine.json", definition("1", "kept"));
  PluginCatalogue catalogue(folders_, log_);
  EXPECT_THROW(catalogue.install(), plugins::PluginInstallError);
  EXPECT_TRUE(recorded_->has(
      "error", "Invalid json format! Either fix or delete the ~/.Vantrel/plugins/plugins.json file."));
  EXPECT_TRUE(fs::exists(user() / "mine.json"));  // nothing was deleted
}

TEST_F(PluginFilesTest, ReadersKeepTheirSnapshotWhileReloadsReplaceIt) {
  PluginCatalogue catalogue(folders_, log_);
  auto first = start_and_reload(catalogue);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        auto snapshot = catalogue.snapshot();
        EXPECT_EQ(snapshot->PLUGINS_DATA.size(), snapshot->PLUGIN_ICONS.size());
        catalogue.reload_plugins();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(first->PLUGINS_DATA.size(), 2u);
  EXPECT_NE(catalogue.snapshot(), first);
}

}  // namespace
}  // namespace vantrel
