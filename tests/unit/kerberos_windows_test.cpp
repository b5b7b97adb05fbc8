/*
 * Runs the Windows side of the Kerberos kit against a workstation held in memory, so the tests
 * need neither Windows nor a real registry. Each test fills the fake's processes, files or
 * registry error and hands it to the code under test through the services interface. The smaller
 * tests compare a returned value or list of log events. The start-up tests run the whole sequence,
 * then compare the recorded log in order, and the successful one also compares what reached the
 * registry.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "auth/windows_kit.h"
#include "logs/handlers.h"
#include "logs/logger.h"
#include "recording_log.h"

namespace vantrel {
namespace {

using auth::FileVersion;
using auth::LogEvent;
using logs::Level;

// A Windows workstation in memory: its processes with their mapped files
// and executable versions, its files and the current user's registry.
class FakeWindows : public auth::WindowsKitServices {
 public:
  struct Process {
    std::string name;
    std::optional<std::vector<std::string>> mapped;  // nothing: gone or access denied
    std::optional<FileVersion> version;
  };

  // Lists processes in order of pid, as the map keeps them, and gives no more than pid and name.
  // Mapped files and versions have to be asked for by pid afterwards.
  std::vector<auth::RunningProcess> processes() override {
    std::vector<auth::RunningProcess> list;
    for (const auto& [pid, p] : table) list.push_back({pid, p.name});
    return list;
  }
  // at() throws for an unknown pid, so the code under test may only ask about processes that are
  // in the table. An empty result stands for a process that exists but cannot be read.
  std::optional<std::vector<std::string>> mapped_files(std::uint32_t pid) override { return table.at(pid).mapped; }
  std::optional<FileVersion> executable_version(std::uint32_t pid) override { return table.at(pid).version; }
  // Matches the whole path exactly, including case and the direction of the slashes, so the paths
  // in a test must be spelled the way the code asks for them.
  bool file_exists(const std::string& path) override { return files.contains(path); }
  // An empty result means success and a text is the reason for failure. On failure nothing is
  // stored, so the map holds only writes that succeeded, under "key|name".
  std::optional<std::string> set_user_registry_text(const std::string& key, const std::string& name,
                                                    const std::string& value) override {
    if (registry_error) return registry_error;
    registry[key + "|" + name] = value;
    return std::nullopt;
  }

  std::map<std::uint32_t, Process> table;
  std::set<std::string> files;
  std::map<std::string, std::string> registry;
  // While this is set, every registry write fails with this text.
  std::optional<std::string> registry_error;
};

// One library name is in capitals and the other in small letters, so both builds are recognised
// only if case is ignored. The ntdll entries are there to be passed over.
const std::vector<std::string> k64{"C:\\Windows\\System32\\ntdll.dll", "C:\\kit\\bin\\K5SPRT64.DLL"};
const std::vector<std::string> k32{"C:\\Windows\\SysWOW64\\ntdll.dll", "C:\\kit\\bin\\k5sprt32.dll"};

TEST(KerberosWindows, RunningKitBuilds) {
  struct Case {
    const char* name;
    std::map<std::uint32_t, FakeWindows::Process> table;
    std::string expected;
  };
  // A server process counts as 64 bit when its mapped files include k5sprt64.dll, and as 32 bit
  // when the list could be read but lacks it, as in the last case. The same library in
  // explorer.exe counts for nothing, and "CCAPIServer.exe" shows that case in the process name is
  // ignored too.
  const Case cases[] = {
      {"none", {{4, {"explorer.exe", k64, {}}}}, ""},
      {"64", {{4, {"CCAPIServer.exe", k64, {}}}}, "64"},
      {"32", {{4, {"ccapiserver.exe", k32, {}}}}, "32"},
      {"both", {{4, {"ccapiserver.exe", k32, {}}}, {8, {"ccapiserver.exe", k64, {}}}}, "both"},
      // A process that went away or denies access says nothing.
      {"denied", {{4, {"ccapiserver.exe", std::nullopt, {}}}, {8, {"ccapiserver.exe", k64, {}}}}, "64"},
      // Only the file's own name counts, not a folder called after it.
      {"folder name", {{4, {"ccapiserver.exe", std::vector<std::string>{"C:\\k5sprt64.dll\\x.dll"}, {}}}}, "32"},
  };
  for (const auto& c : cases) {
    FakeWindows windows;
    windows.table = c.table;
    EXPECT_EQ(auth::get_kerberos_version_running(windows), c.expected) << c.name;
  }
}

TEST(KerberosWindows, InstallationReport) {
  const std::string native = "C:/Program Files/KAVRO Kerberos/";
  struct Case {
    std::string running;
    std::set<std::string> files;
    std::vector<LogEvent> expected;
  };
  const std::vector<Case> cases = {
      {"both", {},
       {{Level::Warning, "A 32 and 64 bit version of the kerberos kit are running on this system at the same time"},
        {Level::Warning, "It is recommend that you point Vantrel to use the system default version of the "
                         "Kerberos Kit to ensure proper sharing of keys"}}},
      {"64", {native + "krb5_64.dll"}, {{Level::Info, "A 64 bit version of the kerberos kit is running on this system"}}},
      {"32", {}, {{Level::Info, "A 32 bit version of the kerberos kit is running on this system"}}},
      {"", {native + "krb5_64.dll", native + "krb5.dll"},
       {{Level::Info, "A Native install of the 64 bit version of the kerberos kit was found this system"}}},
      {"", {"C:/Program Files (x86)/KAVRO Kerberos/krb5.dll"},
       {{Level::Info, "A Native install of the 32 bit version of the kerberos kit was found this system"}}},
      {"", {native + "krb5.dll"},
       {{Level::Info, "A Native install of the 32 bit version of the kerberos kit was found this system"}}},
      {"", {}, {{Level::Info, "No Native installation of the kerberos kit was found this system"}}},
  };
  for (const auto& c : cases) {
    FakeWindows windows;
    windows.files = c.files;
    EXPECT_EQ(auth::kit_installation_report(c.running, windows), c.expected) << c.running;
  }
}

TEST(KerberosWindows, FileVersionMostSignificantFirst) {
  // Each 32-bit number holds two parts, the upper 16 bits first: (7 << 16) | 2 gives "7.2" and (1
  // << 16) | 65535 gives "1.65535". 65535 is the largest value a part can hold, so it would show
  // up any sign or overflow mistake.
  EXPECT_EQ(auth::format_file_version({(7u << 16) | 2u, (1u << 16) | 65535u}), "7.2.1.65535");
}

// The start-up as a whole: ActivClient's version, the kit report, PuTTY's
// GSSAPI libraries in the current user's registry.
TEST(KerberosWindows, StartUp) {
  FakeWindows windows;
  windows.table = {{12, {"ccapiserver.exe", k64, {}}},
                   {20, {"acevents.exe", k64, FileVersion{1, 1}}},
                   {30, {"ActivClientAgent.exe", k64, FileVersion{(7u << 16) | 1u, (3u << 16) | 12u}}}};
  auto recorder = std::make_shared<testing::RecordingLog>();
  logs::Logger log("utils", Level::Debug, nullptr);
  log.add_handler(recorder);

  auth::windows_kit_start_up(windows, "C:\\Users\\alice", log);

  std::vector<std::pair<std::string, std::string>> seen;
  // Keeps just level and text, so other fields of a record cannot break the comparison. The order
  // of the records still counts.
  for (const auto& r : recorder->records()) seen.emplace_back(r.value("level", ""), r.value("event", ""));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"info", "Active client version: 7.1.3.12"},
                      {"info", "A 64 bit version of the kerberos kit is running on this system"}}));
  // PuTTY escapes the space in a session's name as %20 in the registry. The bar at the end is the
  // fake's separator between key and value name.
  const std::string key = "Software\\SimonTatham\\PuTTY\\Sessions\\Default%20Settings|";
  // The stored path holds two backslashes at each step, which the source has to write as four.
  EXPECT_EQ(windows.registry, (std::map<std::string, std::string>{
                                  {key + "GSSCustom", "C:\\\\Users\\\\alice\\\\Desktop\\\\Vantrel\\\\bin\\\\gssapi64.dll"},
                                  {key + "GSSLibs", "kavro,custom,gssapi32,sspi"}}));
}

TEST(KerberosWindows, StartUpWithoutActivClientAndARegistryFailure) {
  // With no processes and no files, both the version and the kit report take their "not found"
  // branch, and the registry error makes both writes fail.
  FakeWindows windows;
  windows.registry_error = "Access is denied.";
  auto recorder = std::make_shared<testing::RecordingLog>();
  logs::Logger log("utils", Level::Debug, nullptr);
  log.add_handler(recorder);

  auth::windows_kit_start_up(windows, "C:/Users/bob", log);

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : recorder->records()) seen.emplace_back(r.value("level", ""), r.value("event", ""));
  // Both settings report their own error, so a failed first write does not keep the second from
  // being tried.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"warning", "No ActivClient process could be found!"},
                      {"info", "No Native installation of the kerberos kit was found this system"},
                      {"error", "Could not set PuTTY's GSSLibs: Access is denied."},
                      {"error", "Could not set PuTTY's GSSCustom: Access is denied."}}));
  // A home folder written with forward slashes yields the same doubled backslashes as one written
  // with backslashes.
  EXPECT_EQ(auth::putty_kerberos_settings("C:/Users/bob")[1].value,
            "C:\\\\Users\\\\bob\\\\Desktop\\\\Vantrel\\\\bin\\\\gssapi64.dll");
}

}  // namespace
}  // namespace vantrel
