// The settings, saved forms, cloud credentials, kit folders and active
// systems, changed through the running program and checked in its files.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Changes settings, forms, credentials, tool folders and systems through the running program's
// routes, then compares each answer with the file it should have changed. SetUp starts a process
// in a fresh home for every test, so no test sees another's files. Requests go through call(),
// which gives status and parsed body, or through results(), which also expects a 200 and unwraps
// `results`. The refusal checks follow one pattern: remember the file's text, send bad requests,
// compare the text again. FullDiskTest reuses all this with the user folder moved onto a tiny
// disk.
class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Can be called again after `service.reset()` to restart in the same home, as the credentials
  // test does to change the umask the program inherits.
  void start() {
    service = std::make_unique<testing::ServiceProcess>(home.path());
    ASSERT_TRUE(testing::wait_until_serving(*service)) << service->output();
  }
  // Builds a new client for each request, so no connection or header carries over from one to the
  // next.
  httplib::Client client() { return testing::token_client(*service); }

  // Status and parsed body of a request; a JSON body is sent as given.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    // Anything other than GET or DELETE is sent as a POST. A body left out is sent as the text
    // `null`.
    httplib::Result res = method == "GET"      ? client().Get(path)
                          : method == "DELETE" ? client().Delete(path)
                                               : client().Post(path, body.dump(), "application/json");
    // Status 0 stands for no answer at all, for instance when the program has died. It matches no
    // expected status, so the test fails without touching an empty result.
    if (!res) return {0, nullptr};
    // An empty body becomes null, because parsing it would throw. A body that is not JSON still
    // throws and fails the test.
    return {res->status, res->body.empty() ? Json() : Json::parse(res->body)};
  }
  Json results(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto [status, answer] = call(method, path, body);
    EXPECT_EQ(status, 200) << method << " " << path << " " << answer.dump();
    // Errors come back as a bare JSON string, and indexing a string by key throws; such answers
    // give null here, after the failed check above has printed them.
    return status == 200 && answer.is_object() ? answer["results"] : Json();
  }

  fs::path data_dir() const { return home.path() / ".Vantrel"; }
  fs::path user_file() const { return data_dir() / "user" / "user.json"; }
  Json file_json(const fs::path& file) const { return Json::parse(testing::read_text(file)); }
  static unsigned mode_of(const fs::path& file) {
    // Zeroed first, so a file that does not exist reads as mode 0 and cannot match 0600.
    struct stat st {};
    stat(file.c_str(), &st);
    return st.st_mode & 0777;
  }

  testing::TempDir home;
  std::unique_ptr<testing::ServiceProcess> service;
};

TEST_F(SettingsRoutesTest, ASavedSettingChangesOnlyItsKeyAndReadsBack) {
  const Json before = file_json(user_file());
  const Json saved = results("POST", "/save-user-settings", {{"webBrowser", "firefox"}});
  // Compares the whole object, not just the new key, so a setting that was lost or altered on the
  // way also fails. The request says `webBrowser` while the file says `web_browser`.
  Json expected = before;
  expected["web_browser"] = "firefox";
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(file_json(user_file()), expected);
  EXPECT_EQ(results("GET", "/retrieve-user-settings"), expected);

  // Mixes numbers with numbers in strings on purpose: each value must come back in the type it was
  // sent in, so "7" stays a string and 25 a number.
  const Json all = {{"systemStatusCheck", false}, {"threshold", "7"},  {"numLogsToDisplay", 25},
                    {"loggingLevel", "DEBUG"},    {"timeoutFrequency", 30}, {"controlPersist", "60"},
                    {"jobExpire", "9"}};
  const Json after = results("POST", "/save-user-settings", all);
  EXPECT_EQ(after["system_status_check"], false);
  EXPECT_EQ(after["threshold"], "7");
  EXPECT_EQ(after["numLogsToDisplay"], 25);
  EXPECT_EQ(after["timeout_frequency"], 30);
  EXPECT_EQ(after["control_persist"], "60");
  // Saved by the earlier request and absent from this one, so it must survive.
  EXPECT_EQ(after["web_browser"], "firefox");
  EXPECT_EQ(file_json(user_file()), after);
}

TEST_F(SettingsRoutesTest, AValueOfTheWrongTypeIsRefusedNamingItsKey) {
  // Kept as raw text, so even a rewrite with the same values but another layout would be noticed
  // at the end.
  const std::string before = testing::read_text(user_file());
  // Each body is paired with the key its refusal must name, spelled as in the request. Being a
  // string is not what condemns "soon", since the test above saves a threshold of "7"; it is not a
  // number.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"threshold", "soon"}}, "threshold"},
      {{{"systemStatusCheck", "yes"}}, "systemStatusCheck"},
      {{{"webBrowser", 5}}, "webBrowser"},
      {{{"timeoutFrequency", Json::array({15})}}, "timeoutFrequency"},
      {{{"loggingLevel", nullptr}}, "loggingLevel"},
      {{{"numLogsToDisplay", "many"}}, "numLogsToDisplay"},
      // One bad value refuses the whole request: nothing half-saved.
      {{{"webBrowser", "chromium"}, {"controlPersist", true}}, "controlPersist"},
  };
  for (const auto& [body, key] : cases) {
    auto [status, answer] = call("POST", "/save-user-settings", body);
    EXPECT_EQ(status, 400) << body.dump();
    // The quotes are part of the search, so a longer key that merely contains this one does not
    // count.
    EXPECT_NE(answer.get<std::string>().find("'" + key + "'"), std::string::npos) << answer.dump();
  }
  EXPECT_EQ(call("POST", "/save-user-settings", Json::array()).first, 400);
  EXPECT_EQ(testing::read_text(user_file()), before);
}

// The settings folder on a file system too small for the new file.
class FullDiskTest : public SettingsRoutesTest {
 protected:
  void TearDown() override {
    // Runs before the members are destroyed, so the disk is gone before the temporary home is
    // deleted. The process may still have files open there, which would make a plain unmount fail
    // as busy; MNT_DETACH takes the disk out of the tree regardless.
    if (mounted_) umount2(folder().c_str(), MNT_DETACH);
  }
  fs::path folder() const { return data_dir() / "user"; }
  // Mounts the small disk; returns why it could not, or "" once mounted.
  std::string mount_small_disk() {
    // The start-up writes the first tab's page into this folder; a full
    // disk before then would end the start-up, not test the save.
    if (service->opened_url().empty()) return "the program never opened its first tab";
    // A mount hides what the folder held before, so the files are set aside here and copied onto
    // the new disk afterwards.
    testing::TempDir copy;
    fs::copy(folder(), copy.path() / "user", fs::copy_options::recursive);
    if (mount("tmpfs", folder().c_str(), "tmpfs", 0, "size=128k,mode=0700") != 0)
      return std::string("cannot mount a tmpfs here (needs root): ") + std::strerror(errno);
    // Set straight after the mount, so TearDown unmounts even if the copy below throws.
    mounted_ = true;
    fs::copy(copy.path() / "user", folder(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Fill what is left, so no new file of any size fits.
    std::ofstream filler(folder() / "filler", std::ios::binary);
    const std::string block(512, 'x');
    // Offers 1024 × 512 bytes = 512 KiB to a 128 KiB disk, so the loop ends on a failed write and
    // not on its count. The flush after each block makes the failure show at once instead of
    // staying hidden in the stream's buffer.
    for (int i = 0; i < 1024 && filler.write(block.data(), block.size()).flush(); ++i) {
    }
    return "";
  }
  bool mounted_ = false;
};

// A save that runs out of space must answer 500, leave the old user.json as it was, clear away its
// temporary file and keep serving the old settings.
TEST_F(FullDiskTest, AHalfWrittenSaveLeavesTheOldFileIntact) {
  if (const std::string missing = mount_small_disk(); !missing.empty()) {
    // Under scripts/test the small disk is a peer this test needs: its
    // absence must not pass as a skip.
    const char* required = std::getenv("VANTREL_REQUIRE_PEERS");
    if (required && std::string(required) == "1") FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  const std::string before = testing::read_text(user_file());
  // The 20000 characters make the new file far too big for any scrap of space the filler may have
  // left.
  auto [status, answer] = call("POST", "/save-user-settings", {{"webBrowser", std::string(20000, 'b')}});
  EXPECT_EQ(status, 500);
  EXPECT_NE(answer.get<std::string>().find("Could not save user.json"), std::string::npos) << answer.dump();
  EXPECT_EQ(testing::read_text(user_file()), before);
  for (const auto& entry : fs::directory_iterator(folder()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  // Asks the running program and not the file: the refused browser name must not live on in its
  // memory either.
  EXPECT_EQ(results("GET", "/retrieve-user-settings"), Json::parse(before));
}

TEST_F(SettingsRoutesTest, FormsAreKeptByNameWithTheirPluginVersion) {
  const fs::path forms_file = data_dir() / "user" / "forms.json";
  // The version is read from the program, so the test keeps working when the plugin's version
  // changes.
  const Json plugins = results("GET", "/plugins/data?reload=1");
  // Must stop the test here: `plugins` is const, and indexing a const object with a key it does
  // not have is undefined behaviour.
  ASSERT_TRUE(plugins.contains("jupyter")) << plugins.dump().substr(0, 300);
  const Json version = plugins["jupyter"]["version"];

  results("POST", "/user-form/mine", {{"plugin", "jupyter"}, {"hours", 1}});
  // The same name again replaces the first form, so hours goes from 1 to 2. `user`, `saveForm` and
  // `saveAccount` are dropped before storing, and `pluginVersion` is added.
  const Json forms = results("POST", "/user-form/mine",
                             {{"plugin", "jupyter"}, {"hours", 2}, {"user", "me"}, {"saveForm", true}, {"saveAccount", 1}});
  const Json expected = {{"mine", {{"plugin", "jupyter"}, {"hours", 2}, {"pluginVersion", version}}}};
  EXPECT_EQ(forms, expected);
  EXPECT_EQ(file_json(forms_file), expected);
  EXPECT_EQ(results("GET", "/retrieve-user-forms"), expected);

  // Deleting a name that was never saved is no error: it answers 200 with the forms unchanged.
  EXPECT_EQ(results("DELETE", "/user-form/nobody"), expected);
  EXPECT_EQ(file_json(forms_file), expected);
  // One form names a plugin that does not exist and the other names none. Both end in the same
  // refusal, as no version can be found for either.
  for (const Json& form : {Json{{"plugin", "no-such-plugin"}}, Json{{"hours", 1}}}) {
    auto [status, answer] = call("POST", "/user-form/other", form);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer, "Could not save form. Form must have a name and plugin version!");
  }
  EXPECT_EQ(results("DELETE", "/user-form/mine"), Json::object());
  EXPECT_EQ(file_json(forms_file), Json::object());
}

TEST_F(SettingsRoutesTest, UserDataOfTheFirstFormatIsUpgradedOnce) {
  // The start-up reads this file to open its first tab: rewritten under
  // that read, it is briefly empty, and the program ends on it.
  ASSERT_FALSE(service->opened_url().empty()) << service->output();
  // The file names a browser: without one, a start-up still opening its
  // first tab would record the default one in it.
  testing::write_text(user_file(), R"({"forms": {"old": {"application": "jupyter"}, "new": {"application": {"name": "x"}}},
                                      "threshold": 2, "web_browser": ""})");
  // Only `old` changes: its plain string "jupyter" becomes an object with that name and empty
  // params. `new` already has an object and stays as it is, without params being added. The
  // missing version becomes "1.0".
  const Json expected = {{"forms", {{"old", {{"application", {{"name", "jupyter"}, {"params", Json::object()}}}}},
                                    {"new", {{"application", {{"name", "x"}}}}}}},
                         {"threshold", 2},
                         {"web_browser", ""},
                         {"version", "1.0"}};
  // Reading is what sets off the upgrade; the check after it shows that the result was also
  // written back to the file.
  EXPECT_EQ(results("GET", "/retrieve-user-data"), expected);
  EXPECT_EQ(file_json(user_file()), expected);
}

TEST_F(SettingsRoutesTest, CloudCredentialsAreOwnerOnlyFilesNamedOnlyByCatalogueSystems) {
  // With a umask of 0 nothing trims the mode of new files, so the 0600 found below must come from
  // the program itself. The umask is inherited at launch, hence the restart under it; the old one
  // is put back for the test process afterwards.
  const mode_t old_mask = umask(0);
  service.reset();
  start();
  umask(old_mask);

  // The doubled backslashes send the two characters `\` and `n`, not a line break. The stored key
  // must hold real line breaks, plus one at its end.
  EXPECT_EQ(call("POST", "/save-cloud-private-key", {{"privKey", "-----BEGIN-----\\nAAAA\\n-----END-----"},
                                                     {"cloud", "Stratus"}}).first, 200);
  const fs::path key = data_dir() / ".Stratus-key";
  EXPECT_EQ(testing::read_text(key), "-----BEGIN-----\nAAAA\n-----END-----\n");
  EXPECT_EQ(mode_of(key), 0600u);

  // Asked before anything was saved: a known system without a token is a 409, unlike the 400 for
  // an unknown system further down.
  EXPECT_EQ(call("GET", "/get-cloud-jwt/?c=Stratus"), std::make_pair(409, Json("JWT does not exist!")));
  EXPECT_EQ(call("GET", "/save-cloud-jwt/?system=Stratus").second, "No JWT in request.");
  EXPECT_EQ(call("GET", "/save-cloud-jwt/?system=Stratus&jwt=tok.en").first, 200);
  EXPECT_EQ(testing::read_text(data_dir() / ".Stratus-jwt"), "tok.en");
  EXPECT_EQ(mode_of(data_dir() / ".Stratus-jwt"), 0600u);
  EXPECT_EQ(results("GET", "/get-cloud-jwt/?c=Stratus"), "tok.en");

  EXPECT_EQ(call("POST", "/save-cloud-username", {{"username", "cloud-me"}, {"cloud", "Stratus"}}).first, 200);
  EXPECT_EQ(file_json(user_file())["cloud_users"], Json({{"Stratus", "cloud-me"}}));
  // Reports only that a key file exists; the key itself is not in the answer.
  EXPECT_EQ(results("GET", "/get-cloud-key-and-user/?c=Stratus"),
            Json({{"username", "cloud-me"}, {"privKeyFileExist", true}}));

  // Refusals: nothing written anywhere.
  struct Refusal {
    std::string method, path;
    Json body, message;
  };
  // Names are looked up in the catalogue after decoding, so `..%2Fevil` is reported as `../evil`.
  // A name that climbs out of the folder gets the same plain refusal as one that is merely
  // unknown.
  const std::vector<Refusal> refused = {
      {"POST", "/save-cloud-private-key", {{"privKey", "k"}}, "Invalid json structure"},
      {"POST", "/save-cloud-private-key", {{"privKey", "k"}, {"cloud", "../../evil"}}, "Unknown system ../../evil"},
      {"POST", "/save-cloud-username", {{"username", ""}, {"cloud", "Stratus"}}, "Invalid json structure provided"},
      {"POST", "/save-cloud-username", {{"username", "u"}, {"cloud", "Nowhere"}}, "Unknown system Nowhere"},
      {"GET", "/save-cloud-jwt/?system=..%2Fevil&jwt=t", nullptr, "Unknown system ../evil"},
      {"GET", "/get-cloud-jwt/?c=..%2F.Stratus", nullptr, "Unknown system ../.Stratus"},
  };
  const std::string settings_before = testing::read_text(user_file());
  for (const auto& [method, path, body, message] : refused)
    EXPECT_EQ(call(method, path, body), std::make_pair(400, message)) << path << " " << body.dump();
  EXPECT_EQ(testing::read_text(user_file()), settings_before);
  // Both checks look in the home folder, one level above the data folder.
  EXPECT_FALSE(fs::exists(home.path() / "evil-key"));
  EXPECT_FALSE(fs::exists(data_dir().parent_path() / "evil-jwt"));
}

// A folder holding the named programs (links to the real ones).
fs::path kit_folder(const fs::path& parent, const std::string& name, std::initializer_list<const char*> programs) {
  fs::create_directories(parent / name);
  // A link is created even if its target does not exist, so the folder is only usable when the
  // machine has these programs. An empty list gives a folder with no tools at all.
  for (const char* program : programs) fs::create_symlink(fs::path("/usr/bin") / program, parent / name / program);
  return parent / name;
}

TEST_F(SettingsRoutesTest, KitFoldersWithoutTheirToolsAreRefusedAndTheSearchListKept) {
  // The space in the folder's name is part of the test: the path must survive it from the request
  // to the saved setting.
  const fs::path with_ssh = kit_folder(home.path(), "my ssh", {"ssh", "scp"});
  const fs::path without = kit_folder(home.path(), "empty", {});
  // The setting is stored with a closing slash even though the request has none.
  const std::string first = with_ssh.string() + "/";

  EXPECT_EQ(results("POST", "/save-ssh-dir", {{"sshDir", with_ssh.string()}}), "");
  EXPECT_EQ(file_json(user_file())["ssh_dir"], first);

  const std::vector<std::pair<std::string, Json>> refused = {
      {"/save-ssh-dir", {{"sshDir", without.string()}}},
      {"/save-ssh-dir", {{"sshDir", (home.path() / "missing").string()}}},
      {"/save-kerberos-dir", {{"kerberosDir", without.string()}}},
  };
  for (const auto& [path, body] : refused) {
    const bool ssh = path == "/save-ssh-dir";
    // Each body has a single entry, so its first value is the folder that the refusal must repeat.
    const std::string sent = body.begin().value();
    EXPECT_EQ(call("POST", path, body),
              std::make_pair(400, Json(std::string(ssh ? "Invalid ssh dir provided " : "Invalid kerberos dir provided ") +
                                       sent)));
  }
  EXPECT_EQ(file_json(user_file())["ssh_dir"], first);
  // The user's folder is still first: saving it again changes nothing.
  const auto written = fs::last_write_time(user_file());
  // The unchanged write time shows that saving the folder already in use does not touch the file.
  EXPECT_EQ(results("POST", "/save-ssh-dir", {{"sshDir", with_ssh.string()}}), "");
  EXPECT_EQ(fs::last_write_time(user_file()), written);

  // Back to the packaged tools: the folder leaves the front of the list.
  const std::string base = results("POST", "/restore-defaults", {{"ssh", ""}});
  EXPECT_FALSE(base.empty());
  // Sending the returned list back gives the same list, so restoring a second time changes
  // nothing.
  EXPECT_EQ(results("POST", "/restore-defaults", {{"ssh", base}}), base);
  EXPECT_EQ(call("POST", "/restore-defaults", Json::object()),
            std::make_pair(400, Json("Unknown parameter type to restore to default")));
  // Clears the setting to an empty string instead of removing the key. The value sent is the
  // folder here and empty for `kerberos_dir` below, and both come back empty.
  EXPECT_EQ(results("POST", "/delete-user-data", {{"ssh_dir", first}})["ssh_dir"], "");
  EXPECT_EQ(file_json(user_file())["ssh_dir"], "");
  EXPECT_EQ(results("POST", "/save-ssh-dir", {{"sshDir", with_ssh.string()}}), "");
  EXPECT_EQ(file_json(user_file())["ssh_dir"], first);

  // Without the Kerberos tools installed the links would point at nothing and the folder would
  // rightly be refused, so this part runs only where klist exists.
  if (fs::exists("/usr/bin/klist")) {
    const fs::path kit = kit_folder(home.path(), "kit", {"klist", "kinit"});
    EXPECT_EQ(results("POST", "/save-kerberos-dir", {{"kerberosDir", kit.string()}}), "");
    EXPECT_EQ(file_json(user_file())["kerberos_dir"], kit.string() + "/");
    EXPECT_EQ(results("POST", "/delete-user-data", {{"kerberos_dir", ""}})["kerberos_dir"], "");
  }
}

// Programs in a kit folder run as the user: a folder another account owns
// or could change (itself, or a folder above it) is refused, and nothing is
// searched or saved. The administrator's own folders are fine.
TEST_F(SettingsRoutesTest, KitFoldersOtherAccountsCouldChangeAreRefused) {
  const fs::path open = kit_folder(home.path(), "open", {"ssh", "scp"});
  // Set explicitly after creation, because the umask would strip the write bits from a mode given
  // when the folder is made.
  fs::permissions(open, fs::perms(0777));
  const fs::path group = kit_folder(home.path(), "group", {"ssh", "scp"});
  fs::permissions(group, fs::perms(0775));
  // Its own mode is not opened up here; it must be refused because of the folder above it, which
  // is the one the message has to name.
  const fs::path below_open = kit_folder(open, "kit", {"ssh", "scp"});
  const fs::path sticky = kit_folder(home.path(), "sticky", {"klist", "kinit"});
  // The sticky bit stops others from deleting files they do not own but not from adding new ones,
  // so mode 1777 is refused like 0777.
  fs::permissions(sticky, fs::perms(01777));
  // `folder` is what the request sends and `culprit` is what the message blames. They differ only
  // for the kit inside the open folder.
  struct Refusal {
    std::string route, key;
    fs::path folder, culprit;
    std::string why;
  };
  std::vector<Refusal> refused = {
      {"/save-ssh-dir", "sshDir", open, open, "can be changed by other accounts (mode 0777)"},
      {"/save-ssh-dir", "sshDir", group, group, "can be changed by other accounts (mode 0775)"},
      {"/save-ssh-dir", "sshDir", below_open, open, "can be changed by other accounts (mode 0777)"},
      {"/save-kerberos-dir", "kerberosDir", sticky, sticky, "can be changed by other accounts (mode 1777)"},
  };
  // Only root can give a folder to another account, so an ordinary user's run leaves this case
  // out.
  if (geteuid() == 0) {
    const fs::path theirs = kit_folder(home.path(), "theirs", {"ssh", "scp"});
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    refused.push_back({"/save-ssh-dir", "sshDir", theirs, theirs, "belongs to another account (uid 65534)"});
  }
  const std::string before = testing::read_text(user_file());
  for (const auto& r : refused) {
    const std::string kind = r.route == "/save-ssh-dir" ? "ssh" : "kerberos";
    EXPECT_EQ(call("POST", r.route, {{r.key, r.folder.string()}}),
              std::make_pair(400, Json("Invalid " + kind + " dir provided " + r.folder.string() + ": " +
                                       r.culprit.string() + " " + r.why +
                                       ". Programs there would run as you, so choose a folder that only you or "
                                       "root can change")))
        << r.folder;
  }
  EXPECT_EQ(testing::read_text(user_file()), before);

  // The system's own ssh, in a folder only root can change, is taken.
  EXPECT_EQ(results("POST", "/save-ssh-dir", {{"sshDir", "/usr/bin"}}), "");
  EXPECT_EQ(file_json(user_file())["ssh_dir"], "/usr/bin/");
}

TEST_F(SettingsRoutesTest, ASwitchedOffSystemLeavesTheSystemsAndTheirStatus) {
  const fs::path systems_file = data_dir() / "systems" / "systems.json";
  const Json listed = results("GET", "/retrieve-system-settings");
  std::vector<std::string> names;
  for (auto& [name, record] : listed["systems"].items()) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Makes sure Osprey is there to begin with; otherwise its absence after switching it off would
  // prove nothing.
  ASSERT_TRUE(results("GET", "/get-systems-info")["systems"].contains("Osprey"));

  const Json saved =
      results("POST", "/save-system-settings", Json::array({{{"system", "Osprey"}, {"active", false}}}));
  EXPECT_EQ(saved["systems"]["Osprey"]["active"], false);
  // The system stays in the file with active set to false; only the lists made for use leave it
  // out.
  EXPECT_EQ(file_json(systems_file)["systems"]["Osprey"]["active"], false);
  EXPECT_FALSE(results("GET", "/get-systems-info")["systems"].contains("Osprey"));
  EXPECT_FALSE(results("GET", "/get-system-status").contains("Osprey"));

  // Two systems in one request, and both must show up with status -1, as systems do before their
  // first check.
  results("POST", "/save-system-settings",
          Json::array({{{"system", "Osprey"}, {"active", true}}, {{"system", "Stratus"}, {"active", true}}}));
  EXPECT_TRUE(results("GET", "/get-systems-info")["systems"].contains("Osprey"));
  const Json status = results("GET", "/get-system-status");
  EXPECT_EQ(status["Osprey"], -1);
  EXPECT_EQ(status["Stratus"], -1);

  const std::string before = testing::read_text(systems_file);
  // In the first case the Osprey entry is valid and only the second one is unknown. The whole list
  // must be refused, so Osprey is still active at the end.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json::array({{{"system", "Osprey"}, {"active", false}}, {{"system", "Nowhere"}, {"active", false}}}),
       "Unknown system Nowhere"},
      {Json::array({{{"system", "Osprey"}, {"active", "no"}}}),
       "Each entry must be {\"system\": <name>, \"active\": true or false}"},
      {Json{{"system", "Osprey"}}, "Expected a list of {\"system\", \"active\"} entries"},
  };
  for (const auto& [body, message] : refused)
    EXPECT_EQ(call("POST", "/save-system-settings", body), std::make_pair(400, Json(message))) << body.dump();
  EXPECT_EQ(testing::read_text(systems_file), before);
  EXPECT_TRUE(results("GET", "/get-systems-info")["systems"].contains("Osprey"));
}

}  // namespace
}  // namespace vantrel
