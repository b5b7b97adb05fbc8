/*
 * Checks how the user's settings file is created, upgraded and repaired, how the workstation is
 * described, and how the data folder is laid out. The settings tests work on a user.json in a
 * temporary folder and compare up to three things: the settings returned, the text left on disk
 * and the warnings logged. To catch warnings, a RecordingLog is added to the process-wide "utils"
 * logger, which has to happen before the update runs. The data folder tests pass in a LogSystem of
 * their own and look at which files and folders exist afterwards.
 */
#include <gtest/gtest.h>

#include "host/data_dir.h"
#include "host/user_settings.h"
#include "logs/log_system.h"
#include "logs/handlers.h"
#include "recording_log.h"
#include "test_support.h"

#include <mutex>

namespace vantrel {
namespace {

using platform::Json;
namespace fs = std::filesystem;
using testing::TempDir;

// Gives the keys in the object's own iteration order. The lists compared with it are not
// alphabetical, so these tests also require Json to keep insertion order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(UserSettings, NewFileHoldsEveryDefaultInOrderWithOneBlankIndent) {
  TempDir dir;
  auto file = dir.path() / "user.json";
  host::create_user_file(file);
  std::string text = testing::read_text(file);
  // rfind with position 0 can match only at the start, so this is a "starts with" check. It fixes
  // the one-blank indent and the first two keys.
  EXPECT_EQ(text.rfind("{\n \"accounts\": [],\n \"cloud_users\": {},", 0), 0u) << text;
  Json settings = Json::parse(text);
  EXPECT_EQ(keys_of(settings),
            (std::vector<std::string>{"accounts", "cloud_users", "pki_creds", "kerberos_dir", "ssh_dir",
                                      "version", "logging_level", "threshold", "job_expire",
                                      "system_status_check", "web_browser", "timeout_frequency",
                                      "control_persist"}));
  EXPECT_EQ(settings["threshold"], 2);
  // This default is text although it holds a number, unlike threshold above.
  EXPECT_EQ(settings["timeout_frequency"], "15");
}

TEST(UserSettings, UpgradeOfAnOldFileAddsKeysInOrderAndNamesTheUsersKit) {
  TempDir dir;
  auto file = dir.path() / "user.json";
  // The closing slash is part of the saved form, and the folder is expected back exactly as
  // written.
  const std::string kit = (dir.path() / "krb5" / "bin").string() + "/";
  fs::create_directories(kit);
  testing::write_text(file, R"({"kerberos_dir": ")" + kit + R"(", "forms": {"a": 1}, "tessary_user": "x"})");
  auto [upgraded, folders] = host::update_user_file(file, true);
  // "forms" and "tessary_user" are dropped, kerberos_dir keeps its place at the front, and the
  // added keys follow in an order that differs from a new file's. accounts, ssh_dir and version
  // are not added, so code reading an upgraded file cannot count on them.
  EXPECT_EQ(keys_of(upgraded),
            (std::vector<std::string>{"kerberos_dir", "threshold", "system_status_check", "cloud_users",
                                      "logging_level", "web_browser", "timeout_frequency",
                                      "control_persist", "job_expire", "pki_creds"}));
  EXPECT_EQ(Json::parse(testing::read_text(file)), upgraded);
  EXPECT_EQ(folders.kerberos_dir, kit);
  // A folder that the file does not name comes back as empty text.
  EXPECT_EQ(folders.ssh_dir, "");
}

// A kit folder saved before such folders were checked, or one that has
// changed since: its programs would run as the user, so it is not searched.
TEST(UserSettings, SavedKitFoldersOthersCouldChangeAreNotSearched) {
  TempDir dir;
  auto file = dir.path() / "user.json";
  const fs::path open = dir.path() / "open";
  fs::create_directories(open / "bin");
  // Set explicitly, because the umask would take write bits away at creation. Only the parent is
  // opened up, not "bin" itself: whoever can write to the parent can swap "bin" for another
  // folder, so the check has to look at the folders above too.
  fs::permissions(open, fs::perms(0777));
  // Starting from the full defaults leaves no key to add, so an upgrade has no other reason to
  // rewrite the file.
  Json settings = host::default_user_settings();
  settings["ssh_dir"] = (open / "bin").string() + "/";
  settings["kerberos_dir"] = "/usr/bin/";  // root's alone: searched
  testing::write_text(file, settings.dump(1));
  auto kept = std::make_shared<testing::RecordingLog>();
  logs::log_system().get_logger("utils").add_handler(kept);

  const std::string before = testing::read_text(file);
  auto [upgraded, folders] = host::update_user_file(file, true);
  EXPECT_EQ(folders.ssh_dir, "");
  EXPECT_EQ(folders.kerberos_dir, "/usr/bin/");
  EXPECT_EQ(testing::read_text(file), before);  // the file keeps what the user saved
  // The warning names both the saved folder and the folder that caused the refusal, here its
  // parent with mode 0777.
  EXPECT_NE(kept->events_text().find("Not searching the saved ssh_dir '" + (open / "bin").string() + "/' of " +
                                     file.string() + ": " + open.string() +
                                     " can be changed by other accounts (mode 0777)"),
            std::string::npos)
      << kept->events_text();
}

TEST(UserSettings, RetiredHeartbeatCountAloneCausesNoWrite) {
  TempDir dir;
  auto file = dir.path() / "user.json";
  // With every default present, the retired key is the only difference from a current file.
  Json full = host::default_user_settings();
  full["heartbeat_count"] = 7;
  testing::write_text(file, full.dump(1));
  Json upgraded = host::update_user_file(file, true).settings;
  // The key is gone from the returned settings but stays on disk, so the two can differ after an
  // update.
  EXPECT_FALSE(upgraded.contains("heartbeat_count"));
  EXPECT_TRUE(Json::parse(testing::read_text(file)).contains("heartbeat_count"));
}

TEST(UserSettings, InvalidJsonNamesTheFile) {
  TempDir dir;
  auto file = dir.path() / "user.json";
  testing::write_text(file, "{not json");
  try {
    host::update_user_file(file, true);
    // Reached only when nothing was thrown. An exception of another type is not caught here, and
    // the test framework reports it as a failure.
    FAIL() << "expected an error";
  } catch (const platform::JsonFileError& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos);
  }
}

// A setting of the wrong type would stop the start (or mislead a reader):
// it is replaced by its default, on disk too, with a warning naming the key
// and the file. Well-typed values stay, numbers included where text holding
// a number is read.
TEST(UserSettings, WrongTypedSettingsFallBackToTheirDefaults) {
  TempDir dir;
  auto file = dir.path() / "user.json";
  Json settings = host::default_user_settings();
  settings["logging_level"] = 10;
  settings["system_status_check"] = "no";
  settings["cloud_users"] = Json::array();
  settings["control_persist"] = Json::object();
  // null counts as a wrong type as well, and does not mean "not set".
  settings["kerberos_dir"] = nullptr;
  // The default is the text "15", yet a plain number is accepted here and stays a number, so
  // readers must handle both forms.
  settings["timeout_frequency"] = 30;
  settings["web_browser"] = "firefox";
  testing::write_text(file, settings.dump(1));
  auto kept = std::make_shared<testing::RecordingLog>();
  logs::log_system().get_logger("utils").add_handler(kept);

  Json upgraded = host::update_user_file(file, true).settings;
  EXPECT_EQ(upgraded["logging_level"], "INFO");
  EXPECT_EQ(upgraded["system_status_check"], true);
  EXPECT_EQ(upgraded["cloud_users"], Json::object());
  EXPECT_EQ(upgraded["control_persist"], "15");
  EXPECT_EQ(upgraded["kerberos_dir"], "");
  EXPECT_EQ(upgraded["timeout_frequency"], 30);
  EXPECT_EQ(upgraded["web_browser"], "firefox");
  EXPECT_EQ(Json::parse(testing::read_text(file)), upgraded);
  for (const char* key : {"logging_level", "system_status_check", "cloud_users", "control_persist", "kerberos_dir"})
    EXPECT_NE(kept->events_text().find("Setting '" + std::string(key) + "' in " + file.string()), std::string::npos)
        << key << ": " << kept->events_text();
  // An accepted number must not cause a warning either.
  EXPECT_EQ(kept->events_text().find("timeout_frequency"), std::string::npos);

  // A value saved later through the settings page is repaired on reading.
  settings = upgraded;
  // A wrong type again, text where an object belongs, this time read without a call to
  // update_user_file.
  settings["pki_creds"] = "x";
  testing::write_text(file, settings.dump(1));
  EXPECT_EQ(host::load_user_data_from_file(file)["pki_creds"], Json::object());
}

TEST(UserInfo, DescribesTheWorkstation) {
  platform::OsFacts facts;
  facts.local_username = "ana";
  facts.bits = "64bit";
  facts.executable_format = "ELF";
  // The same facts serve both calls below. The platform argument decides, so the Darwin result has
  // a null linux_dist even though the facts contain one.
  facts.linux_dist = platform::LinuxDistribution{"Debian GNU/Linux", "12", "bookworm"};
  Json linux_info = host::user_info("1.2.3", "ana", platform::Platform::Linux, facts, false);
  EXPECT_EQ(linux_info["linux_dist"], Json::array({"Debian GNU/Linux", "12", "bookworm"}));
  EXPECT_EQ(linux_info["architecture"], Json::array({"64bit", "ELF"}));
  Json mac_info = host::user_info("1.2.3", "", platform::Platform::Darwin, facts, false);
  EXPECT_TRUE(mac_info["linux_dist"].is_null());
  EXPECT_EQ(mac_info["platform"], "Darwin");

  testing::ScopedEnv upper("VANTREL_DONT_UPGRADE", "TRUE");
  // The comparison is case-sensitive: "TRUE" does not switch upgrades off, only "true" does in
  // this test.
  EXPECT_FALSE(host::dont_upgrade_from_environment());
  testing::ScopedEnv lower("VANTREL_DONT_UPGRADE", "true");
  EXPECT_TRUE(host::dont_upgrade_from_environment());
}

TEST(DataDirectory, RepairsAPartialTreeAndKeepsFiles) {
  TempDir dir;
  host::DataPaths paths(dir.path());
  testing::write_text(paths.DATA_DIR / "user" / "keep.json", "{}");
  // With "user" and the log folder in place and the others missing, the tree is partial, which
  // leads to the "Recreating" warning on standard output.
  std::filesystem::create_directories(paths.LOG_DIR);
  // The threshold differs from the default of 2, so finding 9 in USER_FILE at the end shows that
  // these settings were carried over and not replaced by new ones.
  testing::write_text(paths.DATA_DIR / "Vantrel-user.json", R"({"threshold": 9})");
  logs::LogSystem logging;
  ::testing::internal::CaptureStdout();
  host::create_vantrel_dir_structure(paths, logging.root());
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("[WARNING]: Recreating"), std::string::npos);
  for (const char* sub : {"logs", "plugins", "systems", "user", "file_manager"})
    EXPECT_TRUE(std::filesystem::is_directory(paths.DATA_DIR / sub)) << sub;
  // The repair must add what is missing without emptying folders that already exist.
  EXPECT_TRUE(std::filesystem::exists(paths.DATA_DIR / "user" / "keep.json"));
  EXPECT_EQ(Json::parse(testing::read_text(paths.USER_FILE))["threshold"], 9);
}

TEST(DataDirectory, FirstStartMovesOldHomeFilesIn) {
  TempDir dir;
  host::DataPaths paths(dir.path());
  // The plugins file also changes its name on the way, from .Vantrel-plugins.json in the home
  // folder to plugins.json in PLUGINS_DIR.
  testing::write_text(dir.path() / ".Vantrel-plugins.json", "[]");
  testing::write_text(dir.path() / ".Vantrel.log", "old");
  logs::LogSystem logging;
  host::create_vantrel_dir_structure(paths, logging.root());
  EXPECT_TRUE(std::filesystem::exists(paths.PLUGINS_DIR / "plugins.json"));
  // Shows only that the old log has left the home folder, not where it went.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".Vantrel.log"));
}

}  // namespace
}  // namespace vantrel
