/*
 * Finds the ssh and Kerberos programs in the folders of the search lists and runs klist to learn
 * whether the user holds a ticket. A lookup asks the cache first, where an empty string means not
 * found, so a failed search is repeated on the next call. One mutex guards the caches, the user
 * name and the library path; it is held while they are copied or assigned, not while folders are
 * searched or programs run. check_ticket sets the library path before klist starts, because
 * tool_environment passes that path on.
 */
#include "auth/kerberos_kit.h"

#include <cctype>
#include <cstdlib>

#include "auth/klist.h"
#include "host/utilities.h"
#include "logs/logger.h"
#include "platform/os_facts.h"
#include "platform/shell_words.h"

namespace vantrel::auth {

namespace fs = std::filesystem;
using platform::Platform;

namespace {

// The error_code overload makes a missing or unreadable folder count as false instead of throwing.
bool holds(const std::string& folder, const char* program) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(folder) / program, ec);
}

std::string in_folder(const std::string& folder, const char* program) {
  return (fs::path(folder) / program).string();
}

// The added slash keeps sibling folders out: with /opt/kit, the path /opt/kit/bin/ssh matches and
// /opt/kit2/ssh does not. An empty folder must return early, or the prefix would become "/" and
// match every absolute path.
bool lies_inside(const std::string& path, const fs::path& folder) {
  std::string prefix = folder.string();
  if (prefix.empty()) return false;
  if (prefix.back() != '/') prefix += '/';
  return path.starts_with(prefix);
}

// The path as one shell word: unchanged when nothing in it is special.
std::string as_shell_word(const std::string& path) {
  // isalnum is undefined for negative values, hence unsigned char.
  for (unsigned char c : path)
    if (!std::isalnum(c) && std::string_view("/._-+:,@%=").find(c) == std::string_view::npos)
      return platform::shell_quote(path);
  return path;
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

KerberosKit::KerberosKit(ToolSearch& search, KitSettings settings, logs::Logger& log)
    : search_(search),
      settings_(std::move(settings)),
      log_(log),
      library_path_(environment_value("LD_LIBRARY_PATH")) {}

std::string KerberosKit::cached(Cache which) const {
  // The return value is a copy made under the lock, so callers never hold a reference into
  // caches_.
  std::lock_guard lock(mutex_);
  return caches_[static_cast<size_t>(which)];
}

void KerberosKit::remember(Cache which, const std::string& value) {
  std::lock_guard lock(mutex_);
  caches_[static_cast<size_t>(which)] = value;
}

void KerberosKit::forget(std::initializer_list<Cache> caches) {
  std::lock_guard lock(mutex_);
  for (Cache which : caches) caches_[static_cast<size_t>(which)].clear();
}

std::string KerberosKit::get_ssh_path(const std::string& auth_type) {
  const bool kerberos = auth_type == kKerberosAuthType;
  if (auto hit = cached(kerberos ? Cache::Krb5Ssh : Cache::OpenSsh); !hit.empty()) return hit;
  if (settings_.platform == Platform::Windows && !kerberos) return get_openssh_path();
  return search_ssh(kerberos);
}

// Stops at the first folder that holds the wanted ssh. Outside Windows that one ssh fills both the
// Kerberos and the OpenSSH entries, so a later call for either type is a cache hit. The scp path
// is derived from the same folder without checking that the file exists.
std::string KerberosKit::search_ssh(bool kerberos_wanted) {
  const bool windows = settings_.platform == Platform::Windows;
  for (const auto& folder : search_.ssh_options()) {
    if (windows && kerberos_wanted && holds(folder, "plink.exe")) {
      std::string plink = in_folder(folder, "plink.exe");
      remember(Cache::Krb5Ssh, plink);
      remember(Cache::Krb5Scp, in_folder(folder, "pscp.exe"));
      return plink;
    }
    if (!windows && holds(folder, "ssh")) {
      std::string ssh = in_folder(folder, "ssh");
      std::string scp = in_folder(folder, "scp");
      remember(Cache::Krb5Ssh, ssh);
      remember(Cache::OpenSsh, ssh);
      remember(Cache::Krb5Scp, scp);
      remember(Cache::OpenScp, scp);
      return ssh;
    }
  }
  return "";
}

std::string KerberosKit::get_scp_path(const std::string& auth_type) {
  // Called for its side effect as well: a successful search stores the matching scp. A cached ssh
  // skips that search, so the ssh and scp entries have to be forgotten together.
  if (get_ssh_path(auth_type).empty()) return "";
  return cached(auth_type == kKerberosAuthType ? Cache::Krb5Scp : Cache::OpenScp);
}

std::string KerberosKit::get_openssh_path() {
  if (auto hit = cached(Cache::OpenSsh); !hit.empty()) return hit;
  if (settings_.platform == Platform::Windows) {
    // The copy that start-up puts on the desktop; always there.
    const fs::path folder = settings_.home / "Desktop/Vantrel/openssh";
    remember(Cache::OpenSsh, (folder / "ssh.exe").string());
    remember(Cache::OpenScp, (folder / "scp.exe").string());
    return cached(Cache::OpenSsh);
  }
  // Fills the OpenSSH pair only; the Kerberos entries stay as they are until search_ssh runs.
  for (const auto& folder : search_.ssh_options()) {
    if (!holds(folder, "ssh")) continue;
    remember(Cache::OpenSsh, in_folder(folder, "ssh"));
    remember(Cache::OpenScp, in_folder(folder, "scp"));
    return cached(Cache::OpenSsh);
  }
  return "";
}

// klist alone decides the folder. kinit is recorded beside it unchecked, so the two always come
// from one kit.
std::string KerberosKit::search_klist_and_kinit() {
  const bool windows = settings_.platform == Platform::Windows;
  const char* klist_name = windows ? "klist.exe" : "klist";
  const char* kinit_name = windows ? "krb5.exe" : "kinit";
  for (const auto& folder : search_.kerberos_options()) {
    if (!holds(folder, klist_name)) continue;
    std::string klist = in_folder(folder, klist_name);
    remember(Cache::Klist, klist);
    remember(Cache::Kinit, in_folder(folder, kinit_name));
    log_.info("klist path: " + klist, logs::Json{{"klist", klist}});
    return klist;
  }
  return "";
}

std::string KerberosKit::get_klist_path() {
  if (auto hit = cached(Cache::Klist); !hit.empty()) return hit;
  return search_klist_and_kinit();
}

std::string KerberosKit::get_kinit_path() {
  if (auto hit = cached(Cache::Kinit); !hit.empty()) return hit;
  // The returned klist path is not needed; the search leaves kinit in the cache, or leaves it
  // empty when no folder holds klist.
  search_klist_and_kinit();
  return cached(Cache::Kinit);
}

std::string KerberosKit::get_pkinit_path() {
  if (settings_.platform == Platform::Windows) return "";
  if (auto hit = cached(Cache::Pkinit); !hit.empty()) return hit;
  for (const auto& folder : search_.kerberos_options()) {
    if (!holds(folder, "pkinit")) continue;
    remember(Cache::Pkinit, in_folder(folder, "pkinit"));
    return cached(Cache::Pkinit);
  }
  return "";
}

std::string KerberosKit::get_ssh_config_arg() {
  const fs::path file = settings_.base / (settings_.dev_mode ? "../build/ssh_config" : "ssh_config");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "";
  const std::string ssh = get_ssh_path();
  if (ssh.empty()) return "";  // the ssh command itself reports it
  // Only an ssh under the base folder, or one whose path contains "../build" as in a build tree,
  // gets the packaged file; a system ssh keeps its own configuration. The result is command-line
  // text, so the path is quoted where needed.
  if (lies_inside(ssh, settings_.base) || ssh.find("../build") != std::string::npos)
    return "-F " + as_shell_word(file.string());
  return "";
}

std::string KerberosKit::get_klist_version() {
  if (auto hit = cached(Cache::KlistVersion); !hit.empty()) return hit;
  const std::string klist = get_klist_path();
  if (klist.empty()) return "";
  auto result = host::exec_cmd(klist, {"-V"}, settings_.home, log_, settings_.platform, tool_environment(),
                               /*merge_error_output=*/true);
  // An empty answer is stored as "", which reads as not cached, so klist runs again next time.
  remember(Cache::KlistVersion, result.out);
  return result.out;
}

bool KerberosKit::has_valid_kerberos_ticket() { return check_ticket().valid; }

TicketCheck KerberosKit::check_ticket() {
  // Overwriting leaves just the packaged library folder in the path, whatever earlier calls put
  // there.
  set_ld_library_path("", true);
  // Every string starts with "", so without this test an unset prefix would make any host count as
  // single sign-on.
  if (!settings_.sso_hostname_prefix.empty()) {
    auto facts = platform::read_os_facts();
    if (facts.hostname.starts_with(settings_.sso_hostname_prefix)) {
      std::lock_guard lock(mutex_);
      kerberos_username_ = facts.local_username;
      return {true, kerberos_username_};
    }
  }
  const std::string klist = get_klist_path();
  // Without klist there is nothing to read: the reader reports it.
  const std::string output =
      klist.empty() ? ""
                    : host::exec_cmd(klist, {}, settings_.home, log_, settings_.platform, tool_environment(),
                                     /*merge_error_output=*/true)
                          .out;
  KlistReading reading = read_klist(output, settings_.realm, LocalTime::now());
  for (const auto& event : reading.events) log_.log(event.level, event.message, logs::Json::object(), {});
  std::lock_guard lock(mutex_);
  // When klist names no user the earlier name is kept, so the result can carry a user name
  // although valid is false.
  if (reading.username) kerberos_username_ = *reading.username;
  return {reading.valid, kerberos_username_, reading.principal.value_or(""),
          reading.expires ? utc_iso_of(*reading.expires) : ""};
}

std::string KerberosKit::kerberos_username() const {
  std::lock_guard lock(mutex_);
  return kerberos_username_;
}

std::string KerberosKit::ld_path() const {
  return (settings_.base / (settings_.dev_mode ? "../build/krb5/lib" : "krb5/lib")).string();
}

void KerberosKit::set_ld_library_path(const std::string& paths, bool overwrite) {
  if (settings_.platform == Platform::Windows) return;
  log_.info("Prepending " + ld_path() + " to LD_LIBRARY_PATH.",
            logs::Json{{"paths", paths}, {"overwrite", overwrite}});
  std::string value;
  {
    std::lock_guard lock(mutex_);
    // With "/a" stored and paths "/b", the result is "/b:/a"; with overwrite it is "/b".
    const std::string current = overwrite ? "" : library_path_;
    const std::string front = paths.empty() ? ld_path() : paths;
    // No empty entry: the loader would read it as the working folder.
    value = current.empty() ? front : front + ":" + current;
    library_path_ = value;
  }
  log_.info("LD_LIBRARY_PATH = " + value, logs::Json{{"LD_LIBRARY_PATH", value}});
}

std::string KerberosKit::library_path() const {
  std::lock_guard lock(mutex_);
  return library_path_;
}

std::map<std::string, std::string> KerberosKit::tool_environment() const {
  auto env = platform::current_environment();
  if (settings_.platform != Platform::Windows) {
    const std::string libraries = library_path();
    // Erasing matters because env starts as the service's own environment, whose value would
    // otherwise reach the tool.
    if (libraries.empty()) env.erase("LD_LIBRARY_PATH");
    else env["LD_LIBRARY_PATH"] = libraries;
  }
  host::add_default_ticket_cache(env, settings_.home, settings_.platform);
  return env;
}

}  // namespace vantrel::auth
