#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "auth/kerberos_kit.h"
#include "logs/handlers.h"
#include "logs/logger.h"
#include "platform/os_facts.h"
#include "recording_log.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using auth::KerberosKit;
using Cache = auth::KerberosKit::Cache;
using platform::Platform;

void make_program(const fs::path& path) {
  testing::write_text(path, "#!/bin/sh\nexit 0\n");
  chmod(path.c_str(), 0755);
}

// A home folder and a packaged-data folder of their own, the default
// search lists over them, and a kit that logs to a recorder.
class KitTest : public ::testing::Test {
 protected:
  explicit KitTest(std::string base_name = "resources") : base_(dir_.path() / base_name) {
    fs::create_directories(base_);
    fs::create_directories(home_);
    log_.add_handler(recorder_);
  }

  std::unique_ptr<KerberosKit> make_kit(Platform platform = Platform::Linux, bool dev_mode = false,
                                        std::string sso_prefix = "") {
    return std::make_unique<KerberosKit>(
        search_, auth::KitSettings{base_, dev_mode, home_, "SANDBOX.TEST", sso_prefix, platform}, log_);
  }

  // Leaves only `folder` in the ssh list.
  void only_ssh_folder(const fs::path& folder) {
    while (!search_.ssh_options().empty()) search_.remove_first_ssh_dir();
    search_.prepend_ssh_dir(folder.string());
  }

  testing::TempDir dir_;
  fs::path base_;
  fs::path home_ = dir_.path() / "home";
  auth::ToolSearch search_{base_, home_};
  std::shared_ptr<testing::RecordingLog> recorder_ = std::make_shared<testing::RecordingLog>();
  logs::Logger log_{"utils", logs::Level::Debug, nullptr};
};

TEST_F(KitTest, UserKerberosFolderWinsOverThePackagedKitAndResultsAreRemembered) {
  const fs::path packaged = base_ / "krb5/bin";
  const fs::path user = dir_.path() / "my krb5 (x86)";
  for (const char* program : {"klist", "kinit", "pkinit"}) make_program(packaged / program);
  for (const char* program : {"klist", "kinit"}) make_program(user / program);
  search_.prepend_kerberos_dir(user.string());
  auto kit = make_kit();

  // kinit comes with klist, from the first folder that has a klist.
  EXPECT_EQ(kit->get_kinit_path(), (user / "kinit").string());
  EXPECT_EQ(kit->get_klist_path(), (user / "klist").string());
  EXPECT_EQ(kit->get_pkinit_path(), (packaged / "pkinit").string());
  EXPECT_TRUE(recorder_->has("info", "klist path: " + (user / "klist").string()));

  // Found paths stay until forgotten, even when the folder changes.
  search_.remove_first_kerberos_dir();
  EXPECT_EQ(kit->get_klist_path(), (user / "klist").string());
  kit->forget({Cache::Klist, Cache::Kinit});
  EXPECT_EQ(kit->get_klist_path(), (packaged / "klist").string());
  EXPECT_EQ(kit->get_kinit_path(), (packaged / "kinit").string());
}

TEST_F(KitTest, NoKerberosKitGivesEmptyPaths) {
  make_program(base_ / "krb5/bin/kinit");  // a kinit without klist is no kit
  fs::create_directories(base_ / "krb5/bin/klist");  // nor is a folder called klist
  // Only the packaged folder: this machine's own kit is not searched.
  search_.set_kerberos_options({(base_ / "krb5/bin").string()});
  auto kit = make_kit();
  EXPECT_EQ(kit->get_klist_path(), "");
  EXPECT_EQ(kit->get_kinit_path(), "");
  EXPECT_EQ(kit->get_pkinit_path(), "");
  EXPECT_EQ(kit->get_klist_version(), "");
  // Nothing to read a ticket with.
  EXPECT_FALSE(kit->has_valid_kerberos_ticket());
  EXPECT_TRUE(recorder_->has("critical", "Failed to parse klist. Could not check ticket status!"));
}

// An installed Vantrel with no kit folder of the user's: the kit of the
// system's own Kerberos package, in /usr/bin, the last folder of the list.
TEST_F(KitTest, SystemKerberosKitInUsrBinIsFoundLast) {
  EXPECT_EQ(search_.kerberos_options().back(), "/usr/bin");
  if (!fs::exists("/usr/bin/klist")) GTEST_SKIP() << "no Kerberos kit installed in /usr/bin";
  auto kit = make_kit();
  EXPECT_EQ(kit->get_klist_path(), "/usr/bin/klist");
  EXPECT_EQ(kit->get_kinit_path(), "/usr/bin/kinit");
  // Any folder before it still wins.
  const fs::path packaged = base_ / "krb5/bin";
  for (const char* program : {"klist", "kinit"}) make_program(packaged / program);
  kit->forget({Cache::Klist, Cache::Kinit});
  EXPECT_EQ(kit->get_klist_path(), (packaged / "klist").string());
}

// This machine's ssh lives in /usr/bin only, the last folder of the list.
TEST_F(KitTest, SshOnlyInUsrBinServesBothKinds) {
  ASSERT_TRUE(fs::exists("/usr/bin/ssh"));
  auto kit = make_kit();
  EXPECT_EQ(kit->get_ssh_path(), "/usr/bin/ssh");
  EXPECT_EQ(kit->get_ssh_path("PKI"), "/usr/bin/ssh");
  EXPECT_EQ(kit->get_openssh_path(), "/usr/bin/ssh");
  EXPECT_EQ(kit->get_scp_path(), "/usr/bin/scp");
  EXPECT_EQ(kit->get_scp_path("DravoGateway"), "/usr/bin/scp");
}

TEST_F(KitTest, UserSshFolderInFrontAndRestoringTheDefaults) {
  const fs::path user = dir_.path() / "my ssh";
  make_program(user / "ssh");
  make_program(user / "scp");
  search_.prepend_ssh_dir(user.string() + "/");
  auto kit = make_kit();
  EXPECT_EQ(kit->get_ssh_path(), (user / "ssh").string());
  EXPECT_EQ(kit->get_scp_path("PKI"), (user / "scp").string());

  search_.remove_first_ssh_dir();
  kit->forget({Cache::Krb5Ssh, Cache::Krb5Scp, Cache::OpenSsh, Cache::OpenScp});
  EXPECT_EQ(kit->get_ssh_path(), "/usr/bin/ssh");
}

TEST_F(KitTest, NoSshAnywhere) {
  only_ssh_folder(dir_.path() / "empty");
  auto kit = make_kit();
  EXPECT_EQ(kit->get_ssh_path(), "");
  EXPECT_EQ(kit->get_scp_path("PKI"), "");
  EXPECT_EQ(kit->get_openssh_path(), "");
  EXPECT_EQ(kit->get_ssh_config_arg(), "");
}

TEST_F(KitTest, WindowsUsesPuttyForKerberosAndTheDesktopOpenSsh) {
  const fs::path kit_dir = dir_.path() / "Program Files/KAVRO Kerberos";
  for (const char* program : {"plink.exe", "pscp.exe", "klist.exe", "krb5.exe", "pkinit", "ssh"})
    make_program(kit_dir / program);
  search_.prepend_ssh_dir(kit_dir.string());
  search_.prepend_kerberos_dir(kit_dir.string());
  auto kit = make_kit(Platform::Windows);
  EXPECT_EQ(kit->get_ssh_path(), (kit_dir / "plink.exe").string());
  EXPECT_EQ(kit->get_scp_path(), (kit_dir / "pscp.exe").string());
  EXPECT_EQ(kit->get_ssh_path("PKI"), (home_ / "Desktop/Vantrel/openssh/ssh.exe").string());
  EXPECT_EQ(kit->get_scp_path("PKI"), (home_ / "Desktop/Vantrel/openssh/scp.exe").string());
  EXPECT_EQ(kit->get_klist_path(), (kit_dir / "klist.exe").string());
  EXPECT_EQ(kit->get_kinit_path(), (kit_dir / "krb5.exe").string());
  EXPECT_EQ(kit->get_pkinit_path(), "");
}

TEST_F(KitTest, WindowsFolderWithoutPlinkIsNoKerberosSsh) {
  only_ssh_folder(dir_.path() / "openssh-only");
  make_program(dir_.path() / "openssh-only/ssh");
  auto kit = make_kit(Platform::Windows);
  EXPECT_EQ(kit->get_ssh_path(), "");
}

// The packaged ssh needs its configuration file named; any other ssh reads its own.
TEST_F(KitTest, SshConfigArgumentOnlyForThePackagedSsh) {
  auto kit = make_kit();
  EXPECT_EQ(kit->get_ssh_config_arg(), "");  // no packaged file; ssh from /usr/bin
  testing::write_text(base_ / "ssh_config", "");
  kit = make_kit();
  EXPECT_EQ(kit->get_ssh_config_arg(), "");  // ssh from /usr/bin is not the packaged one
  make_program(base_ / "krb5/bin/ssh");
  kit = make_kit();
  EXPECT_EQ(kit->get_ssh_config_arg(), "-F " + (base_ / "ssh_config").string());
}

TEST_F(KitTest, SshConfigArgumentInADevelopmentBuild) {
  testing::write_text(base_ / "../build/ssh_config", "");
  make_program(base_ / "../build/krb5/bin/ssh");
  auto kit = make_kit(Platform::Linux, true);
  EXPECT_EQ(kit->get_ssh_path(), (base_ / "../build/krb5/bin/ssh").string());
  EXPECT_EQ(kit->get_ssh_config_arg(), "-F " + (base_ / "../build/ssh_config").string());
}

class KitWithBlankInBase : public KitTest {
 protected:
  KitWithBlankInBase() : KitTest("Vantrel resources") {}
};

TEST_F(KitWithBlankInBase, SshConfigPathIsOneShellWord) {
  testing::write_text(base_ / "ssh_config", "");
  make_program(base_ / "krb5/bin/ssh");
  auto kit = make_kit();
  EXPECT_EQ(kit->get_ssh_config_arg(), "-F '" + (base_ / "ssh_config").string() + "'");
}

// The kit's tools get the library path in their own environment; the
// service's stays as it started, since other threads start children.
TEST_F(KitTest, LdLibraryPathReachesTheKitToolsOnly) {
  testing::ScopedEnv keep("LD_LIBRARY_PATH", "/opt/lib");
  testing::ScopedEnv no_cache("KRB5CCNAME", nullptr);
  auto kit = make_kit();
  const std::string ld = (base_ / "krb5/lib").string();
  EXPECT_EQ(kit->ld_path(), ld);
  EXPECT_EQ(kit->library_path(), "/opt/lib");

  kit->set_ld_library_path();
  EXPECT_EQ(kit->library_path(), ld + ":/opt/lib");
  kit->set_ld_library_path();
  EXPECT_EQ(kit->library_path(), ld + ":" + ld + ":/opt/lib");
  kit->set_ld_library_path("/my/lib");
  EXPECT_EQ(kit->library_path(), "/my/lib:" + ld + ":" + ld + ":/opt/lib");
  // No empty entry, which the loader would take as the working folder.
  kit->set_ld_library_path("", true);
  EXPECT_EQ(kit->library_path(), ld);
  EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/opt/lib");
  EXPECT_EQ(std::getenv("KRB5CCNAME"), nullptr);
  EXPECT_TRUE(recorder_->has("info", "Prepending " + ld + " to LD_LIBRARY_PATH."));
  EXPECT_TRUE(recorder_->has("info", "LD_LIBRARY_PATH = " + ld));

  auto env = kit->tool_environment();
  EXPECT_EQ(env.at("LD_LIBRARY_PATH"), ld);
  EXPECT_EQ(env.at("KRB5CCNAME"), "DIR:" + home_.string() + "/.tickets");
  EXPECT_EQ(env.at("PATH"), std::getenv("PATH"));
  {
    testing::ScopedEnv own_cache("KRB5CCNAME", "FILE:/tmp/mine");
    EXPECT_EQ(kit->tool_environment().at("KRB5CCNAME"), "FILE:/tmp/mine");
  }

  {
    testing::ScopedEnv none("LD_LIBRARY_PATH", nullptr);
    auto fresh = make_kit();
    EXPECT_FALSE(fresh->tool_environment().contains("LD_LIBRARY_PATH"));
    fresh->set_ld_library_path();
    EXPECT_EQ(fresh->library_path(), ld);
  }

  EXPECT_EQ(make_kit(Platform::Linux, true)->ld_path(), (base_ / "../build/krb5/lib").string());
  auto windows = make_kit(Platform::Windows);
  windows->set_ld_library_path();
  EXPECT_EQ(windows->library_path(), "/opt/lib");
  EXPECT_EQ(windows->tool_environment().at("LD_LIBRARY_PATH"), "/opt/lib");
  EXPECT_FALSE(windows->tool_environment().contains("KRB5CCNAME"));
}

// klist sees the ticket cache and library path only through its own
// environment.
TEST_F(KitTest, KlistRunsWithTheToolEnvironment) {
  testing::ScopedEnv ld("LD_LIBRARY_PATH", nullptr);
  testing::ScopedEnv no_cache("KRB5CCNAME", nullptr);
  const fs::path seen = dir_.path() / "seen.txt";
  fs::create_directories(home_ / "krb5/bin");
  testing::write_text(home_ / "krb5/bin/klist",
                      "#!/bin/sh\necho \"$KRB5CCNAME|$LD_LIBRARY_PATH\" > '" + seen.string() + "'\n");
  chmod((home_ / "krb5/bin/klist").c_str(), 0755);
  auto kit = make_kit();
  kit->set_ld_library_path();
  kit->check_ticket();
  EXPECT_EQ(testing::read_text(seen),
            "DIR:" + home_.string() + "/.tickets|" + kit->ld_path() + "\n");
  EXPECT_EQ(std::getenv("KRB5CCNAME"), nullptr);
  EXPECT_EQ(std::getenv("LD_LIBRARY_PATH"), nullptr);
}

// The kit folder comes from the page: whatever its name holds, klist runs
// from it as a program and no shell ever reads the name.
TEST_F(KitTest, KlistInAFolderWithShellCharactersRunsNothingElse) {
  const std::string canary = "vantrel-kit-canary-" + std::to_string(getpid());
  const fs::path seen = dir_.path() / "seen.txt";
  const std::vector<std::string> names{"`touch " + canary + "`", "$(touch " + canary + ")", "a;touch " + canary,
                                       "it's \"quoted\" (x86)", "tab\there|and&more"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    testing::write_text(folder / "klist",
                        "#!/bin/sh\necho \"ran $1\" > '" + seen.string() + "'\necho \"ran $1\"\necho oops >&2\n");
    chmod((folder / "klist").c_str(), 0755);
    search_.set_kerberos_options({folder.string() + "/"});
    auto kit = make_kit();
    ASSERT_EQ(kit->get_klist_path(), (folder / "klist").string());
    fs::remove(seen);
    kit->check_ticket();
    EXPECT_EQ(testing::read_text(seen), "ran \n");
    EXPECT_EQ(kit->get_klist_version(), "ran -V\noops") << "the error output is read with the output";
    EXPECT_FALSE(fs::exists(fs::current_path() / canary));
    EXPECT_FALSE(fs::exists(folder / canary));
  }
}

TEST_F(KitTest, KlistVersionFromTheRealKlist) {
  testing::ScopedEnv cache("KRB5CCNAME", nullptr);
  testing::ScopedEnv ld("LD_LIBRARY_PATH", nullptr);
  fs::create_directories(home_ / "krb5/bin");
  fs::create_symlink("/usr/bin/klist", home_ / "krb5/bin/klist");
  auto kit = make_kit();
  const std::string expected =
      testing::read_text(fs::path(VANTREL_TEST_FIXTURES) / "kerberos/klist-version.txt");
  EXPECT_EQ(kit->get_klist_version() + "\n", expected);
  fs::remove(home_ / "krb5/bin/klist");
  EXPECT_EQ(kit->get_klist_version() + "\n", expected);  // remembered
}

// On a single-sign-on workstation the login is the Kerberos identity and
// klist is not asked, though here it would find no ticket.
TEST_F(KitTest, SingleSignOnHost) {
  testing::ScopedEnv ld("LD_LIBRARY_PATH", nullptr);
  testing::ScopedEnv cache("KRB5CCNAME", ("FILE:" + (dir_.path() / "no-cache").string()).c_str());
  fs::create_directories(home_ / "krb5/bin");
  fs::create_symlink("/usr/bin/klist", home_ / "krb5/bin/klist");
  auto facts = platform::read_os_facts();
  ASSERT_FALSE(facts.hostname.empty());

  auto kit = make_kit(Platform::Linux, false, facts.hostname.substr(0, 2));
  auto check = kit->check_ticket();
  EXPECT_TRUE(check.valid);
  EXPECT_EQ(check.username, facts.local_username);
  EXPECT_EQ(kit->kerberos_username(), facts.local_username);

  auto elsewhere = make_kit(Platform::Linux, false, "#no-such-host-prefix");
  EXPECT_FALSE(elsewhere->has_valid_kerberos_ticket());
  EXPECT_EQ(elsewhere->kerberos_username(), "");
}

}  // namespace
}  // namespace vantrel
