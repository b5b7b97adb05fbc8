#include "auth/sign_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "auth/kerberos_kit.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/pty_session.h"
#include "platform/text.h"
#include "platform/user_names.h"

namespace vantrel::auth {

namespace fs = std::filesystem;
using platform::PtySession;

namespace {

const char* kGeneralError =
    "Internal kerberos kit error. kinit prompt failed to return expected output Please try again or get a "
    "ticket with your local kerberos kit.";
const char* kUnknownPkinitError =
    "pkinit failed due to an unkown error. Please try using the yubikey authentication method or get a ticket "
    "using your local system's kerberos kit.";
const char* kCacAsksPassword =
    "Although we are trying to use your CAC -- pkinit is asking for a Password. This error generally indicates "
    "the CAC reader is not installed or authentication was cancelled. ";

RouteAnswer fail(int status, std::string message) { return {status, "", std::move(message)}; }

// A text member of the request ("" when an optional one is absent), or why
// the request cannot be used.
struct TextField {
  std::string text;
  std::optional<std::string> error;
};

TextField text_field(const Json& body, const char* key, bool required) {
  if (!body.contains(key)) {
    if (required) return {"", fmt::format("'{}' is missing", key)};
    return {};
  }
  const Json& value = body[key];
  if (!value.is_string()) return {"", fmt::format("'{}' must be text", key)};
  return {value.get<std::string>(), std::nullopt};
}

// A request the dialogue cannot use: answered 400 with the reason.
RouteAnswer refuse(const std::string& reason, SignInContext& c) {
  c.log->error("error", Json{{"reason", reason}}, logs::kWithStack);
  return fail(400, "ERROR (see logs for more details): " + reason);
}

// Inside the folder the packaged program was unpacked into; a build tree
// has none.
bool inside_unpacking_folder(const std::string& path, const SignInContext& c) {
  return !c.dev_mode && path.rfind(c.base.string(), 0) == 0;
}

bool is_macos_recent(const SignInContext& c) {
  return c.platform == platform::Platform::Darwin && c.macos_catalina_or_newer;
}

// The kit's libraries in front of the search path, as for every kit tool.
void with_kit_libraries(std::map<std::string, std::string>& env, const SignInContext& c) {
  const std::string current = env.count("LD_LIBRARY_PATH") ? env["LD_LIBRARY_PATH"] : "";
  env["LD_LIBRARY_PATH"] = current.empty() ? c.kit->ld_path() : c.kit->ld_path() + ":" + current;
}

// kinit runs with the service's environment, the kit's libraries, the
// chosen configuration and the same default ticket cache klist reads; the
// service's own environment is never changed (other threads read it).
std::map<std::string, std::string> kinit_environment(const std::optional<std::string>& krb5_config,
                                                     const SignInContext& c) {
  auto env = platform::current_environment();
  with_kit_libraries(env, c);
  if ((c.platform == platform::Platform::Linux || is_macos_recent(c)) && !env.contains("KRB5CCNAME"))
    env["KRB5CCNAME"] = "DIR:" + c.home.string() + "/.tickets";
  if (krb5_config) env["KRB5_CONFIG"] = *krb5_config;
  else env.erase("KRB5_CONFIG");
  return env;
}

RouteAnswer run_kinit(const std::string& kinit, const std::string& principal, const std::string& password,
                      const std::string& passcode, const std::map<std::string, std::string>& env,
                      SignInContext& c) {
  if (c.platform == platform::Platform::Darwin && c.set_use_gssapi_everywhere) c.set_use_gssapi_everywhere(false);
  c.log->info(fmt::format("Authentication command: '{} {}'", kinit, principal),
              Json{{"tool", kinit}, {"principal", principal}});
  PtySession session({kinit, principal}, env);
  const std::vector<std::string> secrets{password, passcode};
  auto timed_out = [&](const std::string& waiting_for) {
    session.kill_now();
    std::string so_far = without_secrets(session.output(), secrets);
    c.log->error("kinit timed out", Json{{"waiting_for", waiting_for}, {"output", so_far}});
    return fail(400, fmt::format("{} -- kinit Output ==> {}", kGeneralError, so_far));
  };

  auto first = session.expect({"Password", "not found in Kerberos"}, c.wait_s);
  if (first.outcome == PtySession::Outcome::TimedOut) return timed_out("waiting for the Password prompt");
  if (first.outcome == PtySession::Outcome::Matched && first.index == 1) return fail(400, "Invalid Username");
  if (first.outcome == PtySession::Outcome::EndOfOutput) {
    std::string so_far = without_secrets(session.output(), secrets);
    c.log->error("kinit ended before its prompt", Json{{"prompt", "Password"}, {"output", so_far}});
    return fail(400, fmt::format("{} -- kinit Output ==>{}", kGeneralError, so_far));
  }
  session.send_line(password);

  auto second = session.expect({"YubiKey"}, c.wait_s);
  std::string between = without_secrets(second.before, secrets);
  if (second.outcome == PtySession::Outcome::TimedOut) return timed_out("waiting for the YubiKey prompt");
  if (second.outcome == PtySession::Outcome::EndOfOutput) {
    c.log->error("kinit ended before its prompt", Json{{"prompt", "YubiKey"}, {"output", between}});
    return fail(400, fmt::format("{} -- kinit Output ==> {}", kGeneralError, between));
  }
  session.send_line(passcode);

  std::string rest = session.read_to_end(c.wait_s);
  // A kit that asks again (or never closes its terminal) would hold the
  // request for ever.
  if (!session.ended()) return timed_out("reading the output after the passcode");
  if (rest.rfind(" Passcode: ", 0) == 0) rest = rest.substr(11);
  rest = platform::trim(without_secrets(rest, secrets));
  if (rest.find("Password expired") != std::string::npos) {
    session.kill_now();
    return fail(401, fmt::format("{} If you are a new user or this is your first time authenticating with this "
                                 "yubikey. Please contact the KAVRO help desk ({}) to change your password.",
                                 rest, c.help_desk));
  }
  auto status = session.wait_exit(c.wait_s);
  if (!status) return timed_out("waiting for kinit to exit");
  if (*status != 0) return fail(403, "Invalid credentials -- kinit Output ==> " + between);
  return {200, rest, ""};
}

std::map<std::string, std::string> pkinit_environment(const std::string& pkinit, SignInContext& c) {
  // The tool keeps the service's environment (its search path, home and
  // ticket cache) with the kit's libraries in front.
  auto env = platform::current_environment();
  env["LD_LIBRARY_PATH"] = c.kit->ld_path();
  env.erase("KRB5_CONFIG");
  if (c.KRB5_CONFIG && *c.KRB5_CONFIG) env["KRB5_CONFIG"] = **c.KRB5_CONFIG;
  if (pkinit.find(c.base.string()) == std::string::npos) return env;
  fs::path kit_folder = pkinit.find("../build") != std::string::npos ? c.base / ".." / "build" : c.base;
  fs::path config = c.KRB5_CONFIG && *c.KRB5_CONFIG ? fs::path(**c.KRB5_CONFIG) : c.data_dir / "krb5.conf";
  prepare_krb5_config(config, kit_folder, c);
  env["KRB5_CONFIG"] = config.string();
  if (c.platform == platform::Platform::Linux || is_macos_recent(c)) {
    const char* own = std::getenv("KRB5CCNAME");
    env["KRB5CCNAME"] = own ? own : "DIR:" + c.home.string() + "/.tickets";
  }
  return env;
}

RouteAnswer run_pkinit(const std::string& pkinit, const std::string& principal, const std::string& pin,
                       SignInContext& c) {
  if (c.platform == platform::Platform::Darwin && c.set_use_gssapi_everywhere) c.set_use_gssapi_everywhere(true);
  auto env = pkinit_environment(pkinit, c);
  c.log->info(fmt::format("Authentication command: '{} {}'", pkinit, principal),
              Json{{"tool", pkinit}, {"principal", principal}});
  const std::string krb5_config = env.count("KRB5_CONFIG") ? env["KRB5_CONFIG"] : "";
  c.log->info("Command Env: LD_LIBRARY_PATH=" + env["LD_LIBRARY_PATH"] +
                  (krb5_config.empty() ? "" : " KRB5_CONFIG=" + krb5_config),
              Json{{"LD_LIBRARY_PATH", env["LD_LIBRARY_PATH"]}, {"KRB5_CONFIG", krb5_config}});
  PtySession session({pkinit, principal}, env);
  const std::vector<std::string> secrets{pin};
  auto timed_out = [&] {
    session.kill_now();
    std::string line = without_secrets(session.output(), secrets);
    c.log->error("pkinit timed out", Json{{"output", line}});
    return fail(400, fmt::format("{} -- pkinit Timed out Output ==> {}", kUnknownPkinitError, line));
  };

  auto first = session.expect({"PIN:", "No such file", "reauthentication failed", "Password"}, c.wait_s);
  if (first.outcome == PtySession::Outcome::TimedOut) return timed_out();
  if (first.outcome == PtySession::Outcome::Matched) {
    switch (first.index) {
      case 1:
        return fail(400, "No such file or directory while getting initial credentials. This error usually "
                         "indicates a CAC is not properly inserted in the card reader or the card reader is not "
                         "installed correctly on your system.");
      case 2:
        return fail(400, "Preauthentication failed while getting initial credentials. This error generally "
                         "indicates the CAC reader is not installed properly or it is unplugged from your system.");
      case 3: return fail(400, kCacAsksPassword);
      default: session.send_line(pin);
    }
  } else if (!is_macos_recent(c)) {
    return fail(400, kUnknownPkinitError);
  }

  auto second = first.outcome == PtySession::Outcome::EndOfOutput
                    ? first
                    : session.expect({"PIN:", "Password"}, c.wait_s);
  if (second.outcome == PtySession::Outcome::TimedOut) return timed_out();
  if (second.outcome == PtySession::Outcome::Matched && second.index == 0) {
    session.kill_now(9);
    return fail(403, "Invalid credentials");
  }
  if (second.outcome == PtySession::Outcome::Matched) return fail(400, kCacAsksPassword);
  auto status = session.wait_exit(c.wait_s);
  if (!status) return timed_out();
  if (*status == 0) return {200, "", ""};
  std::string line = without_secrets(session.output(), secrets);
  c.log->info("pkinit: " + line, Json{{"output", line}});
  line = platform::trim(line);
  if (!line.empty()) return fail(400, fmt::format("{} pkinit Output ==> {}", kUnknownPkinitError, line));
  if (is_macos_recent(c)) return fail(400, "Invalid credentials ensure CAC is inserted and username is correct");
  return fail(400, kUnknownPkinitError);
}

}  // namespace

namespace {

bool is_word_character(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Removes the occurrences of `secret` that stand on their own: a secret
// echoed by the tool, or quoted in a message, has no letter or digit right
// before or after it, while the same letters inside a longer word ("c" in
// "ticket") are not the secret.
std::string without_secret(const std::string& text, const std::string& secret) {
  std::string kept;
  size_t from = 0;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
    if (at < from) continue;
    size_t after = at + secret.size();
    bool alone = (at == 0 || !is_word_character(text[at - 1])) &&
                 (after == text.size() || !is_word_character(text[after]));
    if (!alone) continue;
    kept.append(text, from, at - from);
    from = after;
  }
  return kept.append(text, from, std::string::npos);
}

}  // namespace

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets)
    if (!secret.empty()) text = without_secret(text, secret);
  text = platform::replace_all(text, "\r", " ");
  return platform::replace_all(text, "\n", " ");
}

bool is_plain_user_name(const std::string& name) { return platform::is_valid_user_name(name); }

std::optional<std::string> choose_krb5_config(const std::string& kinit_path, SignInContext& c) {
  std::optional<std::string>& chosen = *c.KRB5_CONFIG;
  std::optional<std::string> for_tool;
  if (!inside_unpacking_folder(kinit_path, c) && chosen) {
    for_tool = chosen;
  } else {
    c.log->info("Using default krb5.conf", Json{{"tool", kinit_path}});
    std::optional<fs::path> config;
    if (fs::is_directory(c.base / "krb5" / "2.6")) {
      config = c.base / "krb5" / "etc" / "krb5.conf";
    } else if (kinit_path.find(c.base.string()) != std::string::npos) {
      config = kinit_path.find("../build") != std::string::npos ? c.base / ".." / "build" / "krb5" / "etc" / "krb5.conf"
                                                                 : c.base / "krb5" / "etc" / "krb5.conf";
      if (!fs::exists(*config)) {
        std::error_code ec;
        fs::path template_file = config->string() + ".template";
        if (fs::exists(template_file))
          fs::copy_file(template_file, c.data_dir / "krb5.conf.template", fs::copy_options::overwrite_existing, ec);
        config = c.data_dir / "krb5.conf";
      }
    }
    if (config) chosen = for_tool = config->string();
  }
  c.log->info(fmt::format("Using KRB5_CONFIG '{}'", for_tool.value_or("")), Json{{"KRB5_CONFIG", for_tool.value_or("")}});
  return for_tool;
}

void prepare_krb5_config(const fs::path& config, const fs::path& kit_folder, SignInContext& c) {
  const std::string marker = "# File:" + c.base.string();
  if (c.base.string().find(' ') != std::string::npos)
    c.log->error("[ERROR]: The application is running in a path with a space in it -- pkinit will fail",
                 Json{{"path", c.base.string()}});
  if (auto text = platform::read_file(config)) {
    std::string last = text->substr(text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1);
    if (last == marker) return;
    c.log->info("krb5.conf recreated", Json{{"file", config.string()}, {"old", last}, {"new", marker}});
  } else {
    c.log->info("No KRB5 Config file found --- creating one", Json{{"file", config.string()}});
  }
  std::string content = platform::read_file(config.string() + ".template").value_or(platform::read_file(config).value_or(""));
  std::istringstream lines(content);
  std::string rewritten;
  bool old_macos = c.platform == platform::Platform::Darwin && !c.macos_catalina_or_newer;
  for (std::string line; std::getline(lines, line);) {
    line = platform::replace_all(line, "VANTREL-DIR", kit_folder.string());
    if (old_macos) line = platform::replace_all(line, "keychain-pkcs11.dylib", "keychain-pkcs11.dylib.disabled");
    if (line.rfind("# File:", 0) == 0) continue;  // an earlier marker
    rewritten += line + "\n";
  }
  c.log->info(fmt::format("krb5.conf updated with path '{}'", kit_folder.string()),
              Json{{"file", config.string()}, {"kit_folder", kit_folder.string()}});
  platform::write_file_atomically(config, rewritten + marker);
}

namespace {

RouteAnswer kinit_ticket(const Json& body, const std::string& principal, SignInContext& c) {
  const std::string kinit = c.kit->get_kinit_path();
  if (kinit.empty()) return fail(400, "KAVRO Kerberos Kit Not Found");
  TextField password = text_field(body, "password", true);
  if (password.error) return refuse(*password.error, c);
  TextField passcode = text_field(body, "yubikey", true);
  if (passcode.error) return refuse(*passcode.error, c);
  auto env = kinit_environment(choose_krb5_config(kinit, c), c);
  return run_kinit(kinit, principal, password.text, passcode.text, env, c);
}

RouteAnswer pkinit_ticket(const Json& body, const std::string& principal, SignInContext& c) {
  const std::string pkinit = c.kit->get_pkinit_path();
  if (pkinit.empty()) return fail(400, "KAVRO Kerberos Kit Not Found");
  choose_krb5_config(c.kit->get_kinit_path(), c);
  TextField pin = text_field(body, "pin", false);
  if (pin.error) return refuse(*pin.error, c);
  return run_pkinit(pkinit, principal, pin.text, c);
}

RouteAnswer ticket_for(const Json& body, SignInContext& c) {
  if (!body.is_object()) return refuse("the request must be a JSON object", c);
  TextField method = text_field(body, "method", true);
  if (method.error) return refuse(*method.error, c);
  TextField username = text_field(body, "username", true);
  if (username.error) return refuse(*username.error, c);
  // The kit reads a leading "-" as an option; nothing else belongs in a
  // principal's first part either.
  const bool uses_kit = method.text == "kinit" || method.text == "pkinit";
  if (uses_kit && !is_plain_user_name(username.text)) return fail(400, "Invalid Username");
  const std::string principal = username.text + "@" + c.realm;
  if (method.text == "kinit") return kinit_ticket(body, principal, c);
  if (method.text == "pkinit") return pkinit_ticket(body, principal, c);
  c.log->error("[ERROR]: Unknown auth method " + method.text, Json{{"method", method.text}});
  return fail(400, "Unknown auth method " + method.text);
}

}  // namespace

RouteAnswer get_ticket(const Json& body, SignInContext& c) {
  try {
    return ticket_for(body, c);
  } catch (const std::exception& e) {
    // The terminal or a file failed under the tool, not the request.
    c.log->error("error", Json{{"reason", e.what()}}, logs::kWithStack);
    return fail(400, std::string("ERROR (see logs for more details): ") + e.what());
  }
}

}  // namespace vantrel::auth
