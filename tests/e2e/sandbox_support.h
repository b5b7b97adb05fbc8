#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../unit/test_support.h"
#include "platform/json_file.h"
#include "platform/process.h"

namespace vantrel::testing {

using platform::Json;

inline fs::path sandbox_dir() {
  const char* dir = std::getenv("VANTREL_SANDBOX_DIR");
  return dir && *dir ? dir : "/tmp/vantrel-sandbox";
}

inline fs::path project_dir() { return fs::path(VANTREL_SOURCE_DIR); }

// A workstation HOME prepared for the sandbox site: its catalogue,
// settings, keys; the environment the demo would export is applied to this
// process (KRB5_CONFIG, KRB5CCNAME in a private cache).
class SandboxHome {
 public:
  SandboxHome() {
    // The state stays after sandbox/down; only the mark of the site that
    // is up says that its hosts answer.
    if (!fs::exists(sandbox_dir() / "credentials.json") || !fs::exists("/run/vantrel-sandbox.state")) {
      // Tests skip without the site, except under scripts/test, which
      // brings it up: there a missing site must not pass as skipped.
      const char* required = std::getenv("VANTREL_REQUIRE_PEERS");
      if (required && std::string(required) == "1") fail_without_site();
      return;
    }
    available = true;
    auto prepared = platform::run_process({(project_dir() / "sandbox" / "prepare-home").string(), home_.path().string()}, {});
    EXPECT_EQ(prepared.rc, 0) << prepared.err;
    credentials = platform::read_json_file(sandbox_dir() / "credentials.json");
    deployment = platform::read_json_file(sandbox_dir() / "deployment.json");
    catalogue = platform::read_json_file(home_.path() / ".Vantrel" / "systems" / "systems.json")["systems"];
    user_data = platform::read_json_file(home_.path() / ".Vantrel" / "user" / "user.json");
    setenv("KRB5_CONFIG", credentials["krb5_config"].get<std::string>().c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + (home_.path() / "krb5cc").string()).c_str(), 1);
  }

  // A ticket from the sandbox KDC, through MIT kinit reading its password
  // from a pipe (the sign-in dialogues are tested elsewhere).
  bool get_ticket() {
    platform::ProcessOptions options;
    options.stdin_text = credentials["kerberos_password"].get<std::string>() + "\n";
    options.time_limit_s = 20;
    auto result = platform::run_process({"/usr/bin/kinit", credentials["kerberos_principal"].get<std::string>()}, options);
    return result.rc == 0;
  }

  // The remote user of a system, as its sign-in names it.
  std::string user_of(const std::string& system) const {
    const std::string auth = catalogue[system]["auth_type"];
    if (auth == "PKI") return user_data["pki_creds"][system]["username"];
    if (auth == "DravoGateway") return user_data["cloud_users"][system];
    return credentials["remote_user"];
  }

  // Signs in to SandPBS as its second user, whose login shell is tcsh,
  // from now on (the settings file too, for a program started later).
  void use_tcsh_user() {
    const std::string system = credentials["tcsh_system"];
    user_data["pki_creds"][system] = Json{{"username", credentials["tcsh_user"]},
                                          {"private_key", credentials["tcsh_key"]}};
    const fs::path settings = home_.path() / ".Vantrel" / "user" / "user.json";
    Json saved = platform::read_json_file(settings);
    saved["pki_creds"][system] = user_data["pki_creds"][system];
    platform::write_json_file(settings, saved);
  }

  const fs::path& path() const { return home_.path(); }

  // A fatal failure, so that neither the body of the test nor its skip runs.
  static void fail_without_site() {
    FAIL() << "the sandbox is not up (sandbox/up starts it; state in " << sandbox_dir() << ")";
  }

  bool available = false;  // the site is up
  Json credentials, deployment, catalogue, user_data;

 private:
  TempDir home_;
};

// A test against the sandbox site: a fresh sandbox HOME (`site`) whose
// user holds a Kerberos ticket; skipped when the site is not up (failed
// under VANTREL_REQUIRE_PEERS). A fixture built on it calls
// SandboxTest::SetUp() first and goes on only when `ready()`.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::make_unique<SandboxHome>();
    if (!site->available) GTEST_SKIP() << "the sandbox site is not up (sandbox/up)";
    ASSERT_TRUE(site->get_ticket());
  }
  bool ready() const { return site && site->available && !IsSkipped() && !HasFatalFailure(); }

  std::unique_ptr<SandboxHome> site;
};

// Takes a sandbox host down for one scope.
class StoppedHost {
 public:
  explicit StoppedHost(std::string name) : name_(std::move(name)) { run("stop"); }
  ~StoppedHost() { run("start"); }

 private:
  void run(const char* what) {
    auto r = platform::run_process({(project_dir() / "sandbox" / "host").string(), what, name_}, {});
    EXPECT_EQ(r.rc, 0) << r.err;
  }
  std::string name_;
};

// Makes a sandbox host's link bad (sandbox/link: slow, lossy or cut) for
// one scope; clean again at its end, whatever the test did meanwhile.
class BadLink {
 public:
  BadLink(std::string name, const std::string& how) : name_(std::move(name)) { run(how); }
  ~BadLink() { fix(); }
  void fix() {
    if (!fixed_) run("fix");
    fixed_ = true;
  }

 private:
  void run(const std::string& how) {
    platform::ProcessOptions options;
    options.time_limit_s = 30;
    auto r = platform::run_process({(project_dir() / "sandbox" / "link").string(), name_, how}, options);
    EXPECT_EQ(r.rc, 0) << r.err;
  }
  std::string name_;
  bool fixed_ = false;
};

}  // namespace vantrel::testing
