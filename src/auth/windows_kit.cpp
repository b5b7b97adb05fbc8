/*
 * Finds out which Kerberos kit and smart-card programs run or are installed on a Windows
 * workstation, logs that, and points PuTTY's default session at the kit's GSSAPI library.
 * windows_kit_start_up runs these steps in order, while the other functions do the finding and
 * wording. System access goes through WindowsKitServices, so the logic here needs no Windows
 * headers. A process that cannot be read is passed over and a failed registry write is logged, so
 * neither stops the rest.
 */
#include "auth/windows_kit.h"

#include <fmt/format.h>

#include "logs/logger.h"
#include "platform/text.h"

namespace vantrel::auth {

namespace {

constexpr const char* kNativeKit64 = "C:/Program Files/KAVRO Kerberos/krb5_64.dll";
constexpr const char* kNativeKitFolders[] = {"C:/Program Files/KAVRO Kerberos/",
                                             "C:/Program Files (x86)/KAVRO Kerberos/"};

// Only the process name is lowered, so `fragment` must be given in lower case.
bool name_contains(const RunningProcess& process, std::string_view fragment) {
  return platform::to_lower(process.name).find(fragment) != std::string::npos;
}

// Cuts at the last separator of either kind, so "C:\kit/k5sprt64.dll" gives "k5sprt64.dll"; a path
// without one is returned whole.
std::string file_name_of(const std::string& path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Compares whole file names, not parts of paths, so a folder called like the library does not
// match. `library` must be in lower case.
bool maps_library(const std::vector<std::string>& files, std::string_view library) {
  for (const auto& file : files)
    if (platform::to_lower(file_name_of(file)) == library) return true;
  return false;
}

}  // namespace

std::string get_kerberos_version_running(WindowsKitServices& windows) {
  bool runs_64 = false;
  bool runs_32 = false;
  for (const auto& process : windows.processes()) {
    if (!name_contains(process, "ccapiserver")) continue;
    auto files = windows.mapped_files(process.pid);
    // Without this skip an unreadable server would count as 32-bit, because the choice below takes
    // the absence of k5sprt64.dll as the sign of a 32-bit build.
    if (!files) continue;  // gone, or not ours to read
    (maps_library(*files, "k5sprt64.dll") ? runs_64 : runs_32) = true;
  }
  if (runs_64 && runs_32) return "both";
  if (runs_64) return "64";
  if (runs_32) return "32";
  return "";
}

std::string format_file_version(const FileVersion& v) {
  return fmt::format("{}.{}.{}.{}", v.most_significant >> 16, v.most_significant & 0xFFFF,
                     v.least_significant >> 16, v.least_significant & 0xFFFF);
}

std::string get_active_client_version(WindowsKitServices& windows, logs::Logger& log) {
  for (const auto& process : windows.processes()) {
    if (!name_contains(process, "activclient")) continue;
    auto version = windows.executable_version(process.pid);
    // An unreadable process does not end the search; the first match with a readable version
    // decides.
    if (!version) continue;
    std::string text = format_file_version(*version);
    log.info("Active client version: " + text, logs::Json{{"version", text}});
    return text;
  }
  log.warning("No ActivClient process could be found!", logs::Json{{"process", "activclient"}});
  return "";
}

std::vector<LogEvent> kit_installation_report(const std::string& running, WindowsKitServices& windows) {
  using logs::Level;
  if (running == "both")
    return {{Level::Warning,
             "A 32 and 64 bit version of the kerberos kit are running on this system at the same time"},
            {Level::Warning,
             "It is recommend that you point Vantrel to use the system default version of the Kerberos "
             "Kit to ensure proper sharing of keys"}};
  if (running == "64") return {{Level::Info, "A 64 bit version of the kerberos kit is running on this system"}};
  if (running == "32") return {{Level::Info, "A 32 bit version of the kerberos kit is running on this system"}};
  // Reached only when no server was found running. The 64-bit file is looked for first, so with
  // both builds installed only the 64-bit one is reported.
  if (windows.file_exists(kNativeKit64))
    return {{Level::Info, "A Native install of the 64 bit version of the kerberos kit was found this system"}};
  for (const char* folder : kNativeKitFolders)
    if (windows.file_exists(std::string(folder) + "krb5.dll"))
      return {{Level::Info, "A Native install of the 32 bit version of the kerberos kit was found this system"}};
  return {{Level::Info, "No Native installation of the kerberos kit was found this system"}};
}

std::vector<RegistryText> putty_kerberos_settings(const std::string& windows_home) {
  // PuTTY escapes blanks in session names, so its "Default Settings" session is stored under this
  // key.
  const std::string key = "Software\\SimonTatham\\PuTTY\\Sessions\\Default%20Settings";
  // Forward slashes are turned first so that the doubling below reaches every separator: a home of
  // C:/Users/ann begins C:\\Users\\ann in the stored value.
  std::string library = platform::replace_all(windows_home + "\\Desktop\\Vantrel\\bin\\gssapi64.dll", "/", "\\");
  return {{key, "GSSLibs", "kavro,custom,gssapi32,sspi"},
          {key, "GSSCustom", platform::replace_all(library, "\\", "\\\\")}};
}

void windows_kit_start_up(WindowsKitServices& windows, const std::string& windows_home, logs::Logger& log) {
  get_active_client_version(windows, log);
  for (const auto& event : kit_installation_report(get_kerberos_version_running(windows), windows))
    log.log(event.level, event.message, logs::Json::object(), {});
  for (const auto& setting : putty_kerberos_settings(windows_home))
    if (auto failure = windows.set_user_registry_text(setting.key, setting.name, setting.value))
      log.error(fmt::format("Could not set PuTTY's {}: {}", setting.name, *failure),
                logs::Json{{"setting", setting.name}, {"error", *failure}});
}

}  // namespace vantrel::auth
