// The ticket check against a real MIT KDC of its own, started for the test
// in a temporary folder with its own configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "auth/kerberos_kit.h"
#include "logs/handlers.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recording_log.h"
#include "test_support.h"

extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
// The realm appears in both configuration files, in the principal and in the kit's settings. They
// all take it from here, because a ticket is only found when the names agree.
constexpr const char* kRealm = "VANTREL.THROWAWAY.TEST";
constexpr const char* kPassword = "alice-test-password";

// Looks on the search path first and then in the two system folders, since an ordinary user's PATH
// often lacks /usr/sbin, where the KDC's programs live. An empty result means not installed; the
// test checks for that before it builds anything.
std::string program(const std::string& name) {
  if (auto found = platform::find_executable(name)) return found->string();
  for (const char* dir : {"/usr/sbin/", "/usr/bin/"})
    if (fs::exists(dir + name)) return dir + name;
  return "";
}

// A successful bind shows that the port is free for this socket type. The socket is closed at
// once, so the answer holds only for that moment. When no socket could be made, bind fails on -1
// and the port counts as taken.
bool can_bind(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The process id shifts the starting point, so test processes running side by side rarely try the
// same ports: pid 12345 starts at 41000 + 2345 = 43345. Both TCP and UDP must be free, as the KDC
// gets the same number for both. 0 means none was found.
int free_port() {
  for (int port = 41000 + getpid() % 5000; port < 65000; ++port)
    if (can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port)) return port;
  return 0;
}

// True once a TCP connection completes, which is how the KDC is known to be ready: a live process
// may not be listening yet.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A KDC of kRealm with the principal alice, on a loopback port of its
// own; stopped and reaped when the object goes.
class ThrowawayKdc {
 public:
  // The steps build on each other: configuration files, environment, database, principal, then the
  // daemon. If creating the database or the principal fails, the constructor returns early with
  // pid_ still -1, so running() is false and the destructor has nothing to stop.
  explicit ThrowawayKdc(const fs::path& dir) : port_(free_port()) {
    const std::string d = dir.string();
    const std::string port = std::to_string(port_);
    // Every path lies in the temporary folder, so a KDC installed on this machine keeps its own
    // database, stash and log.
    testing::write_text(dir / "kdc.conf",
                        "[kdcdefaults]\n kdc_ports = " + port + "\n kdc_tcp_ports = " + port +
                            "\n[realms]\n " + kRealm + " = {\n  database_name = " + d +
                            "/principal\n  key_stash_file = " + d + "/stash\n  acl_file = " + d +
                            "/kadm5.acl\n }\n[logging]\n kdc = FILE:" + d + "/kdc.log\n");
    // With the DNS lookups off, clients reach the realm only through the kdc line below, whatever
    // the network's name servers say.
    testing::write_text(dir / "krb5.conf",
                        std::string("[libdefaults]\n default_realm = ") + kRealm +
                            "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
                            "[realms]\n " + kRealm + " = {\n  kdc = 127.0.0.1:" + port + "\n }\n");
    // The commands and the daemon all run with this copy. The process's own environment stays
    // untouched here; the test sets the variables it needs there separately.
    env_ = platform::current_environment();
    env_["KRB5_CONFIG"] = d + "/krb5.conf";
    env_["KRB5_KDC_PROFILE"] = d + "/kdc.conf";
    env_["KRB5CCNAME"] = "FILE:" + d + "/ccache";
    // The master key is given twice because kdb5_util asks for it again to confirm. The -s option
    // stashes it in a file, which lets the daemon open the database later without a prompt. The ||
    // keeps addprinc from running without a database.
    if (!run({program("kdb5_util"), "-r", kRealm, "create", "-s"}, "master-key\nmaster-key\n") ||
        !run({program("kadmin.local"), "-r", kRealm, "-q",
              std::string("addprinc -pw ") + kPassword + " alice"}))
      return;
    start_kdc();
  }

  // The wait after the signal reaps the child and makes sure that it has finished with its files
  // before the caller's folder is removed.
  ~ThrowawayKdc() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  bool running() const { return pid_ > 0 && accepts(port_); }
  const std::map<std::string, std::string>& env() const { return env_; }

  // A non-zero exit is recorded as a test failure together with the program's output, but does not
  // end the test by itself. The caller stops on the returned false.
  bool run(const std::vector<std::string>& argv, const std::string& input = "") const {
    auto result = platform::run_process(argv, {input, 20.0, env_});
    if (result.rc != 0) ADD_FAILURE() << argv[0] << ": " << result.out << result.err;
    return result.rc == 0;
  }

 private:
  void start_kdc() {
    // With -n the daemon stays in the foreground, so pid_ is the KDC itself. Otherwise it would
    // fork away, and the destructor would signal a parent that had already exited.
    std::vector<std::string> argv{program("krb5kdc"), "-n"};
    std::vector<std::string> env_text;
    // All strings are in place before any pointer to them is taken below: a later push_back could
    // move them and leave envp dangling.
    for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] has to be the full path that program() returns.
    // After a failure the value in pid_ is not to be relied on, hence the reset to -1.
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    // Waits up to 100 times 50 ms, about five seconds, and stops as soon as the port answers.
    for (int i = 0; i < 100 && pid_ > 0 && !accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  int port_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> env_;
};

// kinit gives a ticket the check sees, with the user's name; kdestroy takes
// it away; a ticket that ran out is expired. klist runs under LANG=C, so
// its dates carry two-digit years.
TEST(KerberosTicket, RealKdcKinitKlistKdestroy) {
  for (const char* name : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit", "klist", "kdestroy"})
    if (program(name).empty()) {
      // scripts/test installs the KDC: there a missing one is a fault, not a reason to pass.
      const char* required = std::getenv("VANTREL_REQUIRE_PEERS");
      if (required && std::string(required) == "1") FAIL() << name << " is not installed (krb5-kdc, krb5-user)";
      GTEST_SKIP() << name << " is not installed (krb5-kdc, krb5-user)";
    }
  // Declared before the KDC, so it is destroyed after it: the daemon is gone before its folder is
  // deleted.
  testing::TempDir dir;
  ThrowawayKdc kdc(dir.path());
  ASSERT_TRUE(kdc.running()) << testing::read_text(dir.path() / "kdc.log");

  const fs::path kit_dir = dir.path() / "kit";
  fs::create_directories(kit_dir);
  // The links put the three client tools in one known folder, so the path asserted below proves
  // that the kit took them from there and not from the system.
  for (const char* name : {"klist", "kinit", "kdestroy"}) fs::create_symlink(program(name), kit_dir / name);
  // The kit runs klist from this process, while kdc.run() passes its own environment. Both must
  // name the same configuration and cache, or the check would look at another user's tickets.
  testing::ScopedEnv config("KRB5_CONFIG", kdc.env().at("KRB5_CONFIG").c_str());
  testing::ScopedEnv cache("KRB5CCNAME", kdc.env().at("KRB5CCNAME").c_str());
  testing::ScopedEnv lang("LANG", "C");
  // LC_ALL outranks LANG, so a value inherited from the shell would undo the line above and change
  // the date format.
  testing::ScopedEnv lc_all("LC_ALL", nullptr);
  testing::ScopedEnv ld("LD_LIBRARY_PATH", nullptr);

  const fs::path home = dir.path() / "home";
  auth::ToolSearch search(dir.path() / "resources", home);
  search.prepend_kerberos_dir(kit_dir.string());
  auto recorder = std::make_shared<testing::RecordingLog>();
  logs::Logger log("utils", logs::Level::Debug, nullptr);
  log.add_handler(recorder);
  auth::KerberosKit kit(search, {dir.path() / "resources", false, home, kRealm, "", platform::Platform::Linux},
                        log);

  auto check = kit.check_ticket();
  EXPECT_FALSE(check.valid);
  EXPECT_EQ(check.username, "");

  const std::string principal = std::string("alice@") + kRealm;
  ASSERT_EQ(kit.get_kinit_path(), (kit_dir / "kinit").string());
  ASSERT_TRUE(kdc.run({kit.get_kinit_path(), principal}, std::string(kPassword) + "\n"));
  check = kit.check_ticket();
  EXPECT_TRUE(check.valid);
  EXPECT_EQ(check.username, "alice");
  EXPECT_TRUE(kit.has_valid_kerberos_ticket());

  ASSERT_TRUE(kdc.run({(kit_dir / "kdestroy").string()}));
  EXPECT_FALSE(kit.has_valid_kerberos_ticket());
  EXPECT_EQ(kit.kerberos_username(), "alice");  // no principal read: the last one stays

  // Ticket times are whole seconds, so the sleep of 2.1 s lies clearly past the end of a
  // one-second ticket.
  ASSERT_TRUE(kdc.run({kit.get_kinit_path(), "-l", "1s", principal}, std::string(kPassword) + "\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_FALSE(kit.has_valid_kerberos_ticket());
  // A failed parse would make the check false as well. These two lines prove that the ticket was
  // read and found expired.
  EXPECT_TRUE(recorder->has("warning", "Expired Ticket Found"));
  EXPECT_FALSE(recorder->has("critical", "Failed to parse klist. Could not check ticket status!"));
}

}  // namespace
}  // namespace vantrel
