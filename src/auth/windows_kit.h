#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/klist.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::auth {

struct RunningProcess {
  std::uint32_t pid = 0;
  std::string name;  // the executable's name, "ccapiserver.exe"
};

// A VS_FIXEDFILEINFO file version: two 32-bit halves of four 16-bit numbers.
struct FileVersion {
  std::uint32_t most_significant = 0;
  std::uint32_t least_significant = 0;
};

// The Windows services that the Kerberos kit's start-up reads and changes.
// Only Windows has them; the Windows port provides the real implementation.
class WindowsKitServices {
 public:
  virtual ~WindowsKitServices() = default;

  virtual std::vector<RunningProcess> processes() = 0;
  // The files mapped into the process; nothing when it has gone or denies access.
  virtual std::optional<std::vector<std::string>> mapped_files(std::uint32_t pid) = 0;
  // The file version of the process's executable; nothing when unreadable.
  virtual std::optional<FileVersion> executable_version(std::uint32_t pid) = 0;
  virtual bool file_exists(const std::string& path) = 0;
  // Opens or creates `key` under HKEY_CURRENT_USER and sets the REG_SZ
  // value `name`. Returns the error text on failure.
  virtual std::optional<std::string> set_user_registry_text(const std::string& key,
                                                            const std::string& name,
                                                            const std::string& value) = 0;
};

// Which builds of the kit's credential cache server run: "both", "64",
// "32" or "". A 64-bit one maps k5sprt64.dll.
std::string get_kerberos_version_running(WindowsKitServices& windows);

// "a.b.c.d", most significant first.
std::string format_file_version(const FileVersion& version);

// The file version of the running ActivClient smart-card middleware; ""
// (and a warning) when none runs.
std::string get_active_client_version(WindowsKitServices& windows, logs::Logger& log);

// What start-up says about the kit given what get_kerberos_version_running
// found; native installations are looked for when none runs.
std::vector<LogEvent> kit_installation_report(const std::string& running, WindowsKitServices& windows);

struct RegistryText {
  std::string key;  // under HKEY_CURRENT_USER
  std::string name;
  std::string value;
};

// PuTTY's default-session values that make the kit's plink.exe and
// pscp.exe use the desktop kit's GSSAPI library. `windows_home` is the
// home folder as Windows writes it, "C:\Users\alice".
std::vector<RegistryText> putty_kerberos_settings(const std::string& windows_home);

// The kit's start-up on Windows: the ActivClient version, the report on
// running and installed kits, and PuTTY's Kerberos libraries.
void windows_kit_start_up(WindowsKitServices& windows, const std::string& windows_home, logs::Logger& log);

}  // namespace vantrel::auth
