// The PKI sign-in through the program's API against the sandbox's PKI
// system: a key made and installed with the password, a wrong password,
// an unreachable host, an uploaded key, and a notebook launched with the
// new key from a HOME that has no other way in.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "launch_rig.h"
#include "platform/process.h"
#include "sandbox_support.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

const char* kSystem = "SandPBS";

int status_of(const httplib::Result& result) { return result ? result->status : -1; }

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

fs::path remote_authorized_keys() {
  return sandbox_dir() / "sites" / kSystem / "home" / "sbxuser" / ".ssh" / "authorized_keys";
}

// The remote authorized_keys lines that end with `comment`.
std::vector<std::string> lines_with_comment(const std::string& comment) {
  std::vector<std::string> found;
  std::ifstream in(remote_authorized_keys());
  for (std::string line; std::getline(in, line);)
    if (line.size() > comment.size() && line.ends_with(" " + comment)) found.push_back(line);
  return found;
}

std::string everything_in(const fs::path& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    if (entry.is_regular_file()) text += read_text(entry.path());
  return text;
}

class PkiSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<SandboxHome>();
    if (!home->available) GTEST_SKIP() << "the sandbox site is not up";
    // A workstation that has never signed in to the PKI system: neither the
    // sandbox's prepared key nor its settings entry are there.
    fs::remove(home->path() / ".ssh" / "id_rsa_SandPBS");
    fs::remove(home->path() / ".ssh" / "id_rsa_SandPBS.pub");
    Json settings = platform::read_json_file(home->path() / ".Vantrel/user/user.json");
    settings["pki_creds"] = Json::object();
    platform::write_json_file(home->path() / ".Vantrel/user/user.json", settings);
    user = home->credentials["pki_user"];
    password = home->credentials["pki_password"];
    rig = std::make_unique<LaunchRig>(*home);
  }

  void TearDown() override {
    if (rig) JobsCleanup(*home, *rig).run();
  }

  httplib::Result post_creds(const Json& body) {
    Json request = body;
    request["system"] = kSystem;
    if (!request.contains("username")) request["username"] = user;
    return rig->post("/auth/pki/creds", request);
  }

  Json stored_creds() { return Json::parse(rig->get("/auth/pki/creds")->body)["results"]; }

  std::string comment() {
    const std::string line = read_text(home->path() / ".ssh" / "id_rsa_SandPBS.pub");
    return line.substr(line.rfind(' ') + 1);
  }

  std::unique_ptr<SandboxHome> home;
  std::unique_ptr<LaunchRig> rig;
  std::string user, password;
};

TEST_F(PkiSandbox, PasswordInstallsOneKeyLineAndTheKeyThenSignsIn) {
  // Nothing but a proven key signs in: a key the system does not know is
  // refused, so no default or agent key can make the later checks pass.
  TempDir stranger;
  ASSERT_EQ(platform::run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                   (stranger.path() / "key").string()}, {}).rc, 0);
  EXPECT_EQ(status_of(post_creds({{"privateKeyFile", (stranger.path() / "key").string()}})), 401);
  EXPECT_EQ(stored_creds(), Json::object());

  auto wrong = post_creds({{"password", password + "-wrong"}});
  EXPECT_EQ(status_of(wrong), 401);
  EXPECT_EQ(wrong->body, "");
  EXPECT_EQ(stored_creds(), Json::object());

  auto first = post_creds({{"password", password}});
  ASSERT_EQ(status_of(first), 200) << first->body << rig->process().output();
  const fs::path key = home->path() / ".ssh" / "id_rsa_SandPBS";
  EXPECT_EQ(stored_creds(), (Json{{kSystem, {{"username", user}, {"private_key", key.string()}}}}));
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.string() + ".pub"), 0644u);
  const Json on_disk = platform::read_json_file(home->path() / ".Vantrel/user/user.json");
  EXPECT_EQ(on_disk["pki_creds"][kSystem]["private_key"], key.string());
  const std::string workstation = comment();
  EXPECT_NE(workstation.find("_vantrel@"), std::string::npos);
  auto lines = lines_with_comment(workstation);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], read_text(key.string() + ".pub"));
  EXPECT_EQ(mode_of(remote_authorized_keys()), 0600u);

  // Again: a new key, and still one line of this workstation.
  ASSERT_EQ(status_of(post_creds({{"password", password}})), 200);
  lines = lines_with_comment(workstation);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], read_text(key.string() + ".pub"));

  const std::string query = "/auth/pki/creds/validate?system=SandPBS&username=" + user + "&key=";
  EXPECT_EQ(status_of(rig->get(query + httplib::detail::encode_query_param(key.string()))), 200);
  auto other = rig->get(query + "%2Ftmp%2Fother");
  EXPECT_EQ(status_of(other), 409);
  EXPECT_EQ(other->body,
            "\"Private key does not match either launcher object's ssh_i_opt or private_key in user.json file.\"");

  // The password went to ssh's terminal only.
  EXPECT_EQ(everything_in(home->path() / "logs").find(password), std::string::npos);
  EXPECT_EQ(everything_in(home->path() / ".Vantrel").find(password), std::string::npos);
  EXPECT_EQ(rig->process().output().find(password), std::string::npos);

  // The live launcher reaches the system with the key from now on.
  Json request = jupyter_request(kSystem, user, "cpu");
  ASSERT_EQ(status_of(rig->get("/plugins/data?reload=1")), 200);
  auto submitted = rig->post("/submit-job", request);
  ASSERT_EQ(status_of(submitted), 200) << (submitted ? submitted->body : "");
  auto [cache, status] = rig->wait_for(
      kSystem,
      [](const Json& c, const Json& s) {
        for (auto& [id, job] : c.items())
          if (s.contains(id) && s[id].value("apps_launched", Json("")) == "success") return true;
        return false;
      },
      240s);
  ASSERT_FALSE(cache.empty());
  EXPECT_EQ(cache.begin().value()["state"], "Running");
}

TEST_F(PkiSandbox, UnreachableHostAndUploadedKeys) {
  {
    StoppedHost down("pbs01");
    auto unreachable = post_creds({{"password", password}});
    EXPECT_EQ(status_of(unreachable), 500);
    EXPECT_EQ(unreachable->body.rfind("\"Error in ssh-keygen or updating remote system: ", 0), 0u)
        << unreachable->body;
    EXPECT_EQ(stored_creds(), Json::object());
  }
  auto unknown = rig->post("/auth/pki/creds", Json{{"system", "Nowhere"}, {"username", user}, {"password", "x"}});
  EXPECT_EQ(status_of(unknown), 500);
  EXPECT_EQ(unknown->body, "\"System 'Nowhere' not found in app.HPC_OBJECTS\"");
  EXPECT_EQ(status_of(post_creds(Json::object())), 400);

  // The sandbox's own key, uploaded from elsewhere: stored owner-only in
  // the data folder, then proven by a real login.
  const std::string sandbox_key = read_text(home->credentials["pki_private_key"].get<std::string>());
  auto upload = [&](const std::string& name, const std::string& content) {
    httplib::Client client("127.0.0.1", 6001);
    httplib::MultipartFormDataItems items{{"key_file", content, name, "application/octet-stream"}};
    return client.Post("/auth/pki/upload-private-key-file", {{"X-Vantrel-Token", rig->process().token()}}, items);
  };
  auto uploaded = upload("../pki_key", sandbox_key);
  ASSERT_EQ(status_of(uploaded), 200) << uploaded->body;
  const fs::path stored = home->path() / ".Vantrel" / ".pki_key";
  EXPECT_EQ(Json::parse(uploaded->body)["results"], stored.string());
  EXPECT_EQ(mode_of(stored), 0600u);
  EXPECT_EQ(status_of(post_creds({{"privateKeyFile", stored.string()}})), 200);
  EXPECT_EQ(stored_creds()[kSystem]["private_key"], stored.string());

  auto not_a_key = upload("notes.txt", "my notes\n");
  EXPECT_EQ(status_of(not_a_key), 400);
  EXPECT_EQ(not_a_key->body, "\"The file 'notes.txt' is not a private key.\"");
  EXPECT_EQ(status_of(upload("big", sandbox_key + std::string(1024 * 1024, '\n'))), 413);
  EXPECT_FALSE(fs::exists(home->path() / ".Vantrel" / ".notes.txt"));
  EXPECT_FALSE(fs::exists(home->path() / ".Vantrel" / ".big"));
}

}  // namespace
}  // namespace vantrel::testing
