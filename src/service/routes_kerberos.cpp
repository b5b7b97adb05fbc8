// Signing in with a Kerberos ticket, checking it and deleting it, and what
// the UI needs to know to offer the sign-in options.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "auth/kerberos_kit.h"
#include "auth/sign_in.h"
#include "launcher/restart.h"
#include "logs/log_system.h"
#include "logs/logger.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/request_reader.h"
#include "service/routes.h"
#include "service/system_status.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;

// Linux needs the folder whatever the flag says, and macOS only from Catalina on. validate_ticket
// skips its folder and KRB5CCNAME checks when this is false.
bool needs_ticket_folder(const Application& app) {
  return app.platform == platform::Platform::Linux || app.channel.macos_catalina_or_newer;
}

// Gathers what the sign-in needs. The kit, KRB5_CONFIG and log are pointers into app, and the
// callback captures app by reference, so the context must not outlive app.
auth::SignInContext sign_in_context(Application& app) {
  auth::SignInContext c;
  c.kit = app.kerberos_kit.get();
  c.base = app.base.path;
  c.dev_mode = app.DEV_MODE;
  c.data_dir = app.paths.DATA_DIR;
  c.home = app.paths.HOME;
  c.realm = app.deployment.text("KERBEROS_REALM");
  c.help_desk = app.deployment.text("HELP_DESK_CONTACT");
  c.platform = app.platform;
  c.macos_catalina_or_newer = app.channel.macos_catalina_or_newer;
  // Passed by address, so a change made through the context lands in app itself and not in a copy.
  c.KRB5_CONFIG = &app.KRB5_CONFIG;
  // Lets the sign-in switch GSSAPI on or off for the launchers without knowing them. The value
  // goes to each launcher in HPC_OBJECTS, whatever its auth_type.
  c.set_use_gssapi_everywhere = [&app](bool value) {
    for (launcher::SystemLauncher* launcher : app.HPC_OBJECTS.all()) {
      launcher->set_use_GSSAPI(value);
      app.logger.info("Updated launcher attribute", Json{{"use_GSSAPI", value}});
    }
  };
  c.log = &app.logger;
  return c;
}

// Turns the outcome of a sign-in into HTTP: 200 carries JSON results, 400 takes the shared
// bad-request form, and another status such as 500 passes through with its message as plain text.
void answer(httplib::Response& res, const auth::RouteAnswer& result) {
  if (result.status == 200) return send_json(res, Json{{"results", result.results}});
  if (result.status == 400) return bad_request(res, result.message);
  res.status = result.status;
  res.set_content(result.message, "text/plain");
}

void post_ticket(Application& app, const httplib::Request& req, httplib::Response& res) {
  if (app.platform == platform::Platform::Windows)
    return bad_request(res, "Sign in through the Kerberos kit's own window on Windows.");
  Json body;  // not JSON: the sign-in answers that it needs an object
  // Only a parse error is swallowed, which leaves body as JSON null for get_ticket to refuse.
  // Another exception from request_json still leaves this handler.
  try {
    body = request_json(req);
  } catch (const Json::parse_error&) {
  }
  auto context = sign_in_context(app);
  answer(res, auth::get_ticket(body, context));
}

void delete_ticket(Application& app, httplib::Response& res) {
  app.kerberos_kit->set_ld_library_path("", true);
  std::string klist = app.kerberos_kit->get_klist_path();
  // kdestroy is expected beside klist: /opt/kit/bin/klist gives /opt/kit/bin/kdestroy.
  std::string kdestroy = platform::replace_all(klist, "klist", "kdestroy");
  platform::ProcessOptions options;
  options.env = app.kerberos_kit->tool_environment();  // the kit's libraries and ticket cache
  options.time_limit_s = 30;
  // Without a klist path there is nothing to run, so a made-up result with code 127, the shell's
  // "command not found", leads to the same error answer as a failed kdestroy.
  auto result = klist.empty() ? platform::ProcessResult{"", "", 127, false}
                              : platform::run_process({kdestroy}, options);
  if (result.rc == 0) return send_json(res, Json{{"results", ""}});
  bad_request(res, "Error running kdestroy from packaged from Vantrel's kerberos kit.");
}

// Checks run from cheapest to decisive: the kit, the ticket cache setting, then the ticket. A
// failed check answers before a launcher's user, the submitted jobs or the system status are
// touched.
void validate_ticket(Application& app, httplib::Response& res) {
  auth::KerberosKit& kit = *app.kerberos_kit;
  if (kit.get_klist_path().empty()) return bad_request(res, "KAVRO Kerberos Kit Not Found");
  if (needs_ticket_folder(app)) {
    fs::path tickets = app.paths.HOME / ".tickets";
    // Mode 0700 keeps the tickets readable by their owner alone. A folder that already exists
    // keeps the mode it has.
    if (!fs::exists(tickets)) mkdir(tickets.c_str(), 0700);
    const char* cache = std::getenv("KRB5CCNAME");
    // An unset KRB5CCNAME only logs a warning and the check goes on. A set one is refused when it
    // contains "PIPE:", so "FILE:/tmp/cache" passes and "PIPE:cache" gets a bad request that names
    // the variable.
    if (!cache)
      app.logger.warning("Defaulting Vantrel to use internal ticket store, updated .bashrc accordingly for external "
                         "ticket access -- export KRB5CCNAME=" + app.paths.HOME.string() + "/.tickets",
                         Json{{"ticket_folder", tickets.string()}});
    else if (std::string(cache).find("PIPE:") != std::string::npos)
      return bad_request(res, "KRB5CCNAME");
  }
  const auth::TicketCheck ticket = kit.check_ticket();
  if (!ticket.valid) return bad_request(res, "KAVRO Kerberos Authentication Required!");
  const std::string user = kit.kerberos_username();
  // Only launchers marked KAVROKerberos take the ticket's user. One with another auth_type, or
  // with none (read as ""), keeps its own, such as the user saved by the PKI routes.
  for (launcher::SystemLauncher* launcher : app.HPC_OBJECTS.all())
    if (launcher->hpc_data().value("auth_type", "") == "KAVROKerberos") launcher->set_user(user);
  // Comes after the loop above, so the launchers handed over already carry the ticket's user.
  launcher::restart_submitted_jobs(app.HPC_OBJECTS.all(), app.paths.JOBS_CACHE_FILE, logs::file_logger("utils"));
  if (app.state.system_status_check) {
    Json status = app.state.SYSTEM_STATUS.snapshot();
    bool unknown = false;
    // A single -1 is enough to start a check: {"a": "up", "b": -1} starts one, {"a": "up", "b":
    // "down"} does not. An empty snapshot starts none.
    for (auto& [name, value] : status.items()) unknown |= value == -1;
    if (unknown) start_status_check(app);
  } else {
    app.logger.warning("Setting all systems status to 'up' since app.systems_status_check is set to False.",
                       Json{{"systems", app.HPC_OBJECTS.names()}});
    Json all_up = Json::object();
    for (const auto& name : app.HPC_OBJECTS.names()) all_up[name] = "up";
    // Swaps in the whole map at once, so readers do not meet a half-filled one and names no longer
    // configured drop out.
    app.state.SYSTEM_STATUS.replace(std::move(all_up));
  }
  // The owner and the end of the ticket let the page count down to a
  // timely sign-in rather than a failed launch.
  send_json(res, Json{{"results",
                       {{"user", user}, {"ccapiWarning", false}, {"principal", ticket.principal},
                        {"expires", ticket.expires}}}});
}

void validate_user_ssh(Application& app, httplib::Response& res) {
  using C = auth::KerberosKit::Cache;
  // Drops the remembered ssh and scp paths first, so the lookup below reflects the machine as it
  // is now.
  app.kerberos_kit->forget({C::Krb5Ssh, C::Krb5Scp, C::OpenSsh, C::OpenScp});
  std::string path = app.kerberos_kit->get_ssh_path("KAVROKerberos");
  if (path.empty()) return bad_request(res, "SSH path does not exist");
  path = platform::replace_all(platform::replace_all(path, "/ssh", ""), "plink.exe", "");
  send_json(res, Json{{"results", path}});
}

void validate_user_kerberos(Application& app, httplib::Response& res) {
  using C = auth::KerberosKit::Cache;
  // Same order as for ssh: forget, then look up, or the answer could be an earlier one.
  app.kerberos_kit->forget({C::Klist, C::Kinit});
  std::string path = app.kerberos_kit->get_klist_path();
  if (path.empty()) return bad_request(res, "Kerberos path does not exist");
  send_json(res, Json{{"results", platform::replace_all(platform::replace_all(path, "/klist", ""), "klist.exe", "")}});
}

bool show_pin_field(const Application& app) {
  // There is no default case, so a compiler can warn when a platform is added. The return after
  // the switch serves only values outside the enumerators.
  switch (app.platform) {
    case platform::Platform::Darwin: return !app.channel.macos_catalina_or_newer;
    case platform::Platform::Linux: return true;
    case platform::Platform::Windows: return false;
  }
  return true;
}

}  // namespace

// The handlers keep a reference to app and run on the server's worker threads, so app must outlive
// the server and requests may overlap.
void register_kerberos_routes(httplib::Server& server, Application& app) {
  server.Get("/get-ticket", [&app](const httplib::Request&, httplib::Response& res) {
    // Windows signs in through the kit's own window, a service of the Windows port.
    if (app.platform != platform::Platform::Windows)
      return bad_request(res, "Use POST /get-ticket with a user name and credentials.");
    // On Windows this only acknowledges the request with an empty result; no sign-in happens here.
    send_json(res, Json{{"results", ""}});
  });
  server.Post("/get-ticket", [&app](const httplib::Request& req, httplib::Response& res) { post_ticket(app, req, res); });
  server.Get("/delete-ticket", [&app](const httplib::Request&, httplib::Response& res) { delete_ticket(app, res); });
  server.Get("/validate-ticket", [&app](const httplib::Request&, httplib::Response& res) { validate_ticket(app, res); });
  server.Get("/validate-user-ssh", [&app](const httplib::Request&, httplib::Response& res) {
    validate_user_ssh(app, res);
  });
  server.Get("/validate-user-kerberos", [&app](const httplib::Request&, httplib::Response& res) {
    validate_user_kerberos(app, res);
  });
  server.Get("/get-windows-kerberos-arch", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", 64}});
  });
  server.Get("/show-pin-in-CAC-UI", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", show_pin_field(app)}});
  });
  server.Get("/get-dont-show-cac-var", [](const httplib::Request&, httplib::Response& res) {
    const char* value = std::getenv("VANTREL_DONT_SHOWCAC");
    // The null test must come first, since a std::string cannot be built from a null pointer. Only
    // the exact text "true" counts: "TRUE", "1" and an unset variable all give false.
    send_json(res, Json{{"result", value && std::string(value) == "true"}});
  });
}

}  // namespace vantrel::service
