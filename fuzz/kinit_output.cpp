// The sign-in dialogue with whatever kinit or pkinit prints, run as the
// route runs it: a kit tool in a pseudo-terminal, prompts answered, the
// answer built from the tool's output. Property: no password, passcode or
// PIN stands on its own in the answer (the terminal echoes what was
// typed, and a tool may print it back).
//
// Input: a first byte (bit 0: pkinit; bit 1: the tool fails), then the
// secrets and the tool's three outputs (before the first prompt's answer,
// between the answers, after the last), separated by "\x1f".
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "auth/kerberos_kit.h"
#include "auth/sign_in.h"
#include "auth/tool_search.h"
#include "fuzz_support.h"
#include "logs/logger.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

// A kit whose kinit and pkinit print the files beside them, reading an
// answer only after a prompt the route answers, so no input waits.
fs::path make_kit() {
  const fs::path kit = fs::temp_directory_path() / ("vantrel-fuzz-kit-" + std::to_string(getpid()));
  fs::create_directories(kit);
  const std::string kinit =
      "#!/bin/bash\nd=${0%/*}\ncat \"$d/out1\"\ngrep -q Password \"$d/out1\" && read -r -t 2 _\n"
      "cat \"$d/out2\"\ngrep -q YubiKey \"$d/out1\" \"$d/out2\" && read -r -t 2 _\ncat \"$d/out3\"\n"
      "exit $(cat \"$d/status\")\n";
  const std::string pkinit =
      "#!/bin/bash\nd=${0%/*}\ncat \"$d/out1\"\ngrep -q 'PIN:' \"$d/out1\" && read -r -t 2 _\n"
      "cat \"$d/out2\" \"$d/out3\"\nexit $(cat \"$d/status\")\n";
  for (auto [name, text] : {std::pair{"kinit", kinit}, {"pkinit", pkinit}, {"klist", std::string("#!/bin/sh\n")}}) {
    std::ofstream(kit / name) << text;
    fs::permissions(kit / name, fs::perms::owner_all);
  }
  return kit;
}

bool word_character(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// `secret` somewhere in `text` with no letter or digit right beside it.
bool stands_alone(const std::string& text, const std::string& secret) {
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
    const size_t after = at + secret.size();
    if ((at == 0 || !word_character(text[at - 1])) && (after == text.size() || !word_character(text[after])))
      return true;
  }
  return false;
}

// A secret the property can judge: letters and digits with at least one
// digit, 4 to 64 long. No fixed text of an answer holds a digit, so such a
// secret standing in an answer came from the tool's output.
bool judgeable(const std::string& secret) {
  if (secret.size() < 4 || secret.size() > 64) return false;
  bool digit = false;
  for (unsigned char c : secret) {
    if (!std::isalnum(c)) return false;
    digit = digit || std::isdigit(c);
  }
  return digit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path kit_dir = make_kit();
  static logs::Logger log("run", logs::Level::Critical, nullptr);
  static auth::ToolSearch search(kit_dir / "base", kit_dir);
  static auth::KerberosKit* kit = [] {
    search.set_kerberos_options({kit_dir.string()});
    return new auth::KerberosKit(
        search, auth::KitSettings{kit_dir / "base", false, kit_dir, "SANDBOX.TEST", "", platform::Platform::Linux}, log);
  }();
  if (size == 0) return 0;
  const auto parts = fuzz::split_on(fuzz::as_text(data + 1, size - 1), '\x1f');
  if (parts.size() < 5) return 0;
  const bool pkinit = data[0] & 1;
  const std::string& password = parts[0];
  const std::string& passcode = parts[1];
  if (!judgeable(password) || !judgeable(passcode)) return 0;
  std::ofstream(kit_dir / "out1") << parts[2];
  std::ofstream(kit_dir / "out2") << parts[3];
  std::ofstream(kit_dir / "out3") << parts[4];
  std::ofstream(kit_dir / "status") << ((data[0] & 2) ? 1 : 0);

  std::optional<std::string> krb5_config;
  auth::SignInContext context;
  context.kit = kit;
  context.base = kit_dir / "base";
  context.data_dir = kit_dir / "data";
  context.home = kit_dir;
  context.realm = "SANDBOX.TEST";
  context.help_desk = "the help desk";
  context.platform = platform::Platform::Linux;
  context.KRB5_CONFIG = &krb5_config;
  context.log = &log;
  context.wait_s = 3;
  const platform::Json body = pkinit ? platform::Json{{"method", "pkinit"}, {"username", "sbxuser"}, {"pin", password}}
                                 : platform::Json{{"method", "kinit"}, {"username", "sbxuser"}, {"password", password},
                                              {"yubikey", passcode}};
  const auth::RouteAnswer answer = auth::get_ticket(body, context);
  const std::string said = answer.message + " " + (answer.results.is_string() ? answer.results.get<std::string>()
                                                                               : answer.results.dump());
  for (const std::string& secret : pkinit ? std::vector{password} : std::vector{password, passcode})
    if (stands_alone(said, secret)) fuzz::property_broken("a secret stands in the sign-in answer");
  return 0;
}
