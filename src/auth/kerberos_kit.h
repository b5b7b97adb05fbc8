#pragma once
#include <filesystem>
#include <array>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "auth/tool_search.h"
#include "platform/platform.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::auth {

// The auth type of the systems whose users sign in with a Kerberos ticket.
inline constexpr const char* kKerberosAuthType = "KAVROKerberos";

// Why a command needs ssh and has none: no folder of the search list holds one.
inline constexpr const char* kSshNotFound = "ssh not found";

struct KitSettings {
  std::filesystem::path base;        // packaged data files
  bool dev_mode = false;             // running from a build tree
  std::filesystem::path home;
  std::string realm;                 // KERBEROS_REALM
  std::string sso_hostname_prefix;   // SSO_HOSTNAME_PREFIX; "" matches no host
  platform::Platform platform = platform::current_platform();
};

// The outcome of one ticket check.
struct TicketCheck {
  bool valid = false;
  std::string username;  // the Kerberos user name after this check
  // The ticket's owner (user@REALM) and its end as ISO-8601 UTC text; ""
  // when klist did not show them (or no klist ran: single sign-on).
  std::string principal;
  std::string expires;
};

// Finds the Kerberos kit and the ssh programs through the search lists and
// remembers what it found until a cache is forgotten; reads the user's
// ticket with klist. Safe for concurrent use.
class KerberosKit {
 public:
  // The remembered program paths and facts. Each is "" until found.
  enum class Cache { Krb5Ssh, Krb5Scp, OpenSsh, OpenScp, Klist, Kinit, Pkinit, KlistVersion };

  // `search` and `log` must outlive the kit.
  KerberosKit(ToolSearch& search, KitSettings settings, logs::Logger& log);

  // The ssh for systems of `auth_type`: the kit's for "KAVROKerberos"
  // (PuTTY's plink.exe on Windows), OpenSSH otherwise. Elsewhere than on
  // Windows both are the first "ssh" of the ssh search list.
  // "" when no folder holds one.
  std::string get_ssh_path(const std::string& auth_type = kKerberosAuthType);
  // The scp beside the ssh of `auth_type`; "" when there is no such ssh.
  std::string get_scp_path(const std::string& auth_type = kKerberosAuthType);
  // OpenSSH's ssh; "" when not found. On Windows the desktop copy.
  std::string get_openssh_path();

  // klist and kinit ("krb5.exe" on Windows) come from the same folder; "" when not found.
  std::string get_klist_path();
  std::string get_kinit_path();
  // pkinit; "" when not found, and always on Windows.
  std::string get_pkinit_path();

  // "-F <file>" when the packaged ssh is in use and its packaged
  // configuration file exists (that ssh looks for it elsewhere); else "".
  std::string get_ssh_config_arg();

  // What "klist -V" prints; "" without klist.
  std::string get_klist_version();

  // Whether the user holds an unexpired ticket-granting ticket of the
  // realm; updates kerberos_username when klist names a principal. On a
  // single-sign-on host (its name begins with the SSO prefix) the local
  // login name is the user and klist is not run.
  bool has_valid_kerberos_ticket();
  TicketCheck check_ticket();

  // The user found by the last ticket check that read one; "" before.
  std::string kerberos_username() const;

  // Puts `paths` (or the packaged kit's library folder) in front of the
  // library search path the kit's tools run with, which starts as the
  // service's LD_LIBRARY_PATH when the kit was made. `overwrite` drops what
  // was there. Does nothing on Windows. The service's own environment is
  // never changed: other threads start children meanwhile.
  void set_ld_library_path(const std::string& paths = "", bool overwrite = false);
  // The library search path the kit's tools run with; "" for none.
  std::string library_path() const;
  // The packaged kit's library folder.
  std::string ld_path() const;

  // The whole environment of a kit tool (klist, kdestroy): the service's,
  // with the kit's library search path and, on Linux and recent macOS, the
  // default ticket cache when the service names none.
  std::map<std::string, std::string> tool_environment() const;

  // Forgets remembered values, so the next call searches again.
  void forget(std::initializer_list<Cache> caches);

 private:
  std::string cached(Cache which) const;
  void remember(Cache which, const std::string& value);
  std::string search_ssh(bool kerberos_wanted);
  std::string search_klist_and_kinit();

  ToolSearch& search_;
  const KitSettings settings_;  // Constant after construction
  logs::Logger& log_;

  mutable std::mutex mutex_;
  std::array<std::string, 8> caches_;  // Guarded by mutex_; indexed by Cache
  std::string kerberos_username_;  // Guarded by mutex_
  std::string library_path_;       // Guarded by mutex_
};

}  // namespace vantrel::auth
