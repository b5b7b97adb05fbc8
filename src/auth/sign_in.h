#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/json_file.h"
#include "platform/platform.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::auth {

using platform::Json;
class KerberosKit;

// An HTTP answer of a sign-in route: 200 with `results`, or a status with
// its message.
struct RouteAnswer {
  int status = 200;
  Json results = "";
  std::string message;
};

// What the sign-in dialogues need from the service.
struct SignInContext {
  KerberosKit* kit = nullptr;
  std::filesystem::path base;            // packaged data files
  bool dev_mode = false;                 // no unpacking folder in a build tree
  std::filesystem::path data_dir;        // ~/.Vantrel
  std::filesystem::path home;
  std::string realm;                     // KERBEROS_REALM
  std::string help_desk;                 // HELP_DESK_CONTACT
  platform::Platform platform = platform::current_platform();
  bool macos_catalina_or_newer = false;
  std::optional<std::string>* KRB5_CONFIG = nullptr;  // the service's choice; replaced here
  std::function<void(bool)> set_use_gssapi_everywhere;
  logs::Logger* log = nullptr;
  double wait_s = 30;  // each wait for a prompt
};

// POST /get-ticket on Linux and macOS: kinit (password, then YubiKey
// passcode) or pkinit (smart card PIN) driven through a pseudo-terminal.
// Secrets go to the tool's terminal only and are removed from every piece
// of output before it is logged or answered.
RouteAnswer get_ticket(const Json& body, SignInContext& context);

// The Kerberos configuration file the kit's tool gets as KRB5_CONFIG, or
// nothing when the kit's default applies. Remembers the choice in the
// context's KRB5_CONFIG; the service's own environment stays as it is.
std::optional<std::string> choose_krb5_config(const std::string& kinit_path, SignInContext& context);

// Makes sure the configuration file was prepared for this installation:
// a copy of its template with VANTREL-DIR replaced by `kit_folder` and a
// last line "# File:<base>".
void prepare_krb5_config(const std::filesystem::path& config, const std::filesystem::path& kit_folder,
                         SignInContext& context);

// Removes each secret wherever it stands on its own (not inside a longer
// word) and folds line breaks to blanks.
std::string without_secrets(std::string text, const std::vector<std::string>& secrets);

// A user name that can only be a principal's name: a letter, digit or "_"
// first, then letters, digits, "_", "." and "-". Never an option, a blank,
// a quote, a realm or a shell character.
bool is_plain_user_name(const std::string& name);

}  // namespace vantrel::auth
