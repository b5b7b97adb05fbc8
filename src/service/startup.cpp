// The start-up sequence: everything the service prepares before it serves.
// Steps that belong to subsystems not built yet are marked where they go.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "comms/jobs_cache.h"
#include "filemanager/stream_files.h"
#include "host/browser.h"
#include "host/redirect_file.h"
#include "launcher/restart.h"
#include "host/user_settings.h"
#include "host/utilities.h"
#include "launcher/local_ports.h"
#include "logs/log_system.h"
#include "platform/files.h"
#include "platform/os_facts.h"
#include "onboard/ssh_config_hosts.h"
#include "service/added_systems_service.h"
#include "service/application.h"

namespace vantrel::service {

namespace fs = std::filesystem;

// A resources folder beside the executable wins and means dev mode; next comes ../share/vantrel,
// the one case with dev mode off. For /opt/v/bin/vantrel these are /opt/v/bin/resources and
// /opt/v/share/vantrel. When neither is a folder, the path set at build time, or else the first
// path again, is returned without a check that it exists.
BasePath find_base_path(const fs::path& executable) {
  std::error_code ec;
  fs::path dir = fs::canonical(executable, ec).parent_path();
  if (fs::is_directory(dir / "resources")) return {dir / "resources", true};
  if (fs::is_directory(dir / ".." / "share" / "vantrel"))
    return {fs::canonical(dir / ".." / "share" / "vantrel"), false};
#ifdef VANTREL_SOURCE_RESOURCES
  return {VANTREL_SOURCE_RESOURCES, true};
#else
  return {dir / "resources", true};
#endif
}

// The later initialisers read base and not base_in, which has been moved from by then. Members are
// initialised in the order the class declares them, so base has to stay declared ahead of those
// that use it.
Application::Application(BasePath base_in, const fs::path& home, logs::Logger& run_logger)
    : base(std::move(base_in)),
      DEV_MODE(base.dev_mode),
      paths(home),
      tool_search(base.path, home),
      logger(run_logger) {
  // getenv returns null for an unset variable, and a string must not be made from null, so
  // KRB5_CONFIG is then left as it was.
  if (const char* krb5 = std::getenv("KRB5_CONFIG")) KRB5_CONFIG = krb5;
}

namespace {

void prepare_report_and_form_files(const host::DataPaths& paths) {
  host::create_json_file(paths.SHOW_USAGE_FILE);
  host::create_json_file(paths.SHOW_QUEUES_FILE);
  host::create_json_file(paths.FORMS_FILE);
  // Usage and queue reports never survive a restart; saved forms do.
  host::empty_json_file(paths.SHOW_USAGE_FILE);
  host::empty_json_file(paths.SHOW_QUEUES_FILE);
}

void prepare_user_settings(Application& app) {
  if (!fs::exists(app.paths.USER_FILE)) {
    host::create_user_file(app.paths.USER_FILE);
  } else {
    auto [settings, folders] = host::update_user_file(app.paths.USER_FILE, true);
    // The user's own kit is searched before the usual places.
    if (!folders.kerberos_dir.empty()) app.tool_search.prepend_kerberos_dir(folders.kerberos_dir);
    if (!folders.ssh_dir.empty()) app.tool_search.prepend_ssh_dir(folders.ssh_dir);
    logs::log_system().set_log_level(settings.value("logging_level", "INFO"));
    bool wanted = settings.value("system_status_check", true) != false;
    // The setting can switch the check off only in dev mode: a stored false gives false with
    // DEV_MODE on, and true with it off.
    app.state.system_status_check = app.DEV_MODE ? wanted : true;
  }
  // Read after both branches, so that user_data comes from the file as it was just created or
  // updated.
  app.user_data = host::load_user_data_from_file(app.paths.USER_FILE);
}

// Systems with another auth type, or not marked active, get no entry at all, and a record without
// an "active" field counts as not active. The object is filled first and handed over in one
// replace.
void seed_system_status(Application& app, const Json& all_systems) {
  Json status = Json::object();
  for (auto& [name, record] : all_systems.items())
    if (record.value("auth_type", "") == "KAVROKerberos" && record.value("active", false) == true)
      status[name] = -1;
  app.state.SYSTEM_STATUS.replace(std::move(status));
}

// Needs app.deployment loaded, since the realm and host prefix are read from it here. It must also
// run before prepare_remote_channel, which takes the kit's pointer.
void start_kerberos_tools(Application& app, const fs::path& home, logs::Logger& utils) {
  app.kerberos_kit = std::make_unique<auth::KerberosKit>(
      app.tool_search,
      auth::KitSettings{app.base.path, app.DEV_MODE, home, app.deployment.text("KERBEROS_REALM"),
                        app.deployment.text("SSO_HOSTNAME_PREFIX"), app.platform},
      utils);
  // The callback keeps a bare pointer to the kit, so the kit must not be replaced while the
  // callback can still be called. A valid ticket without a user name counts as no ticket.
  app.kerberos_user_with_valid_ticket = [kit = app.kerberos_kit.get()]() -> std::optional<std::string> {
    auto check = kit->check_ticket();
    if (!check.valid || check.username.empty()) return std::nullopt;
    return check.username;
  };
  // The Windows port runs the kit's Windows start-up here instead.
  app.kerberos_kit->set_ld_library_path();
}

void prepare_remote_channel(Application& app) {
  comms::ChannelContext& channel = app.channel;
  channel.platform = app.platform;
  channel.macos_catalina_or_newer = app.platform == platform::Platform::Darwin &&
                                    platform::macos_catalina_or_newer(platform::macos_product_version());
  channel.home = app.paths.HOME;
  channel.jobs_cache_file = app.paths.JOBS_CACHE_FILE;
  channel.user_data = app.user_data;
  Json host_table = app.deployment.value("HPC_DNS_CACHE_DICT");
  channel.host_table = host_table.is_object() ? host_table : Json::object();
  channel.site_banner_word = app.deployment.text("SITE_BANNER_WORD");
  const std::string sso_prefix = app.deployment.text("SSO_HOSTNAME_PREFIX");
  // An empty prefix would match every host name, so it is ruled out first. rfind from position 0
  // tests only the beginning: with the prefix "sso", "sso12" matches and "my-sso" does not.
  channel.on_sso_host = !sso_prefix.empty() && platform::read_os_facts().hostname.rfind(sso_prefix, 0) == 0;
  auth::KerberosKit* kit = app.kerberos_kit.get();
  // The kit is asked at each call instead of its answer being stored here, so a path found again
  // after KerberosKit::forget reaches later connections.
  channel.ssh_path = [kit](const std::string& auth_type) { return kit->get_ssh_path(auth_type); };
  channel.scp_path = [kit](const std::string& auth_type) { return kit->get_scp_path(auth_type); };
  channel.ssh_config_arg = [kit] { return kit->get_ssh_config_arg(); };
  channel.user_ssh_config = onboard::ssh_config_to_name(app.paths.HOME, platform::account_home());
}

}  // namespace

std::unique_ptr<launcher::SystemLauncher> new_launcher(Application& app, const std::string& name, const Json& record) {
  auto launcher = std::make_unique<launcher::SystemLauncher>(name, record, app.launcher_context);
  // With the status check switched off in dev mode, the system is marked as up from the start.
  if (app.DEV_MODE && !app.state.system_status_check) launcher->set_system_availability("up");
  app.logger.info(fmt::format("Instantiated Vantrel object for {}.", name), Json{{"system", name}});
  return launcher;
}

namespace {

// The context is filled completely before the loop at the end, because each launcher is built from
// it. It holds the address of app.channel, and its callbacks hold that of the Application, so the
// Application must not move in memory: load_application keeps it on the heap and returns only the
// pointer.
void setup_launchers(Application& app, const Json& all_systems) {
  launcher::LauncherContext& context = app.launcher_context;
  context.channel = &app.channel;
  context.log_dir = app.paths.LOG_DIR;
  context.analytics_url = app.deployment.text("VANTREL_ANALYTICS_URL");
  context.show_usage_file = app.paths.SHOW_USAGE_FILE;
  context.show_queues_file = app.paths.SHOW_QUEUES_FILE;
  context.fixed_column_queues_site_marker = app.deployment.text("FIXED_COLUMN_QUEUES_SITE_MARKER");
  context.queue_header_fix_system = app.deployment.text("QUEUE_HEADER_FIX_SYSTEM");
  context.port_file = app.paths.PORT_FILE;
  context.direct_node_domain_marker = app.deployment.text("DIRECT_NODE_DOMAIN_MARKER");
  context.scheduler_settings = schedulers::SchedulerSettings::from_deployment(app.deployment.values());
  context.user_file = app.paths.USER_FILE;
  context.redirect_folder = app.paths.USER_DIR;
  context.app_secrets_file = app.paths.APP_SECRETS_FILE;
  context.force_tty_host_marker = app.deployment.text("FORCE_TTY_HOST_MARKER");
  context.cloud_home_spaces_help_url = app.deployment.text("CLOUD_HOME_SPACES_HELP_URL");
  Application* self = &app;
  context.open_url = [self](const std::string& url) {
    if (host::open_browser(url, self->paths.USER_FILE, self->platform) == host::BrowserOutcome::NoBrowser)
      self->logger.warning("No browser can be opened here: open " + url + " in your browser.",
                           Json{{"platform", platform::platform_name(self->platform)}});
  };
  // This and the properties below are worked out at each call, so the user name, ssh path and
  // klist details are those of that moment, not of the start-up.
  context.user_info = [self] {
    return host::user_info(host::version(self->base.path, self->logger), self->kerberos_kit->kerberos_username(),
                           self->platform, platform::read_os_facts(), host::dont_upgrade_from_environment());
  };
  context.properties = [self] {
    auth::KerberosKit& kit = *self->kerberos_kit;
    return Json{{"version", host::version(self->base.path, self->logger)},
                {"platform", platform::platform_name(self->platform)},
                {"home", self->paths.HOME.string()},
                {"ssh_path", kit.get_ssh_path()},
                {"klist_path", kit.get_klist_path()},
                {"klist_version", kit.get_klist_version()}};
  };
  for (auto& [name, record] : all_systems.items()) app.HPC_OBJECTS.add(new_launcher(app, name, record));
}

// The statistics download waits (with a time limit); the speed test runs
// in the background and never holds the start.
void start_smart_queue(Application& app, logs::Logger& smartq_log) {
  // A stream file from an earlier run names a copy no thread writes any
  // more: what failed or was cut short stays, to be resumed.
  filemanager::settle_stream_files_of_earlier_run(app.paths.FILE_MANAGER_DIR);
  app.smart_filter = std::make_unique<smartq::SmartFilter>(
      smartq::load_feature_folder(app.base.path / "features"), app.paths.SHOW_USAGE_FILE, smartq_log);
  smartq::SmartQueueFiles files{app.paths.QUEUE_STATS_FILE, app.paths.SHOW_QUEUES_FILE, app.paths.SHOW_USAGE_FILE,
                                app.paths.JOBS_CACHE_FILE, app.deployment.text("VANTREL_ANALYTICS_URL")};
  // Takes the filter object made above, so the filter has to be built first.
  app.smartqueue_obj = std::make_unique<smartq::SmartQueue>(std::move(files), *app.smart_filter, smartq_log);
  app.xfer_time = std::make_unique<smartq::TransferTiming>(app.base.path / "smartqueue" / "xfer.csv", smartq_log);
}

// Scripts and tests of the same user read the token here; the file is
// created with owner-only access, never widened.
void write_api_token(const Application& app) {
  // The line break at the end means that a reader has to trim the text before sending it as a
  // token, as ask_for_link does.
  platform::write_file_or_throw(app.paths.API_TOKEN_FILE, app.token.hex() + "\n", 0600);
}

}  // namespace

// Builds the Application step by step, each step relying on earlier ones: loggers come first
// because the other steps write to them, the folders come before the files in them, and settings,
// catalogue and channel come before the launchers. An exception that leaves any step ends the
// start before the token file is written.
std::unique_ptr<Application> load_application(const BasePath& base, const fs::path& home,
                                              bool console_logging, std::optional<bool> data_dir_existed) {
  // The Application takes its logger when it is constructed, and the loggers need the log folder,
  // so the paths are worked out here before the Application has its own.
  host::DataPaths paths(home);
  auto& logging = logs::log_system();
  logging.configure_base_logging(paths.LOG_DIR, "DEFAULT", "combined.log", console_logging);
  logs::Logger& utils = logging.add_file_logger("utils");
  logs::Logger& run = logging.add_file_logger("run");

  auto app = std::make_unique<Application>(base, home, run);
  app->deployment = host::Deployment::load(base.path / "deployment.json");
  start_kerberos_tools(*app, home, utils);
  host::purge_private_keys(home, utils);
  run.info("starting Vantrel initial configuration",
           Json{{"data_dir", app->paths.DATA_DIR.string()}, {"dev_mode", base.dev_mode}});
  host::create_vantrel_dir_structure(app->paths, utils, data_dir_existed);
  // Links of an earlier run lead to codes that died with it.
  host::remove_redirect_files(app->paths.USER_DIR);
  // Windows keeps a desktop copy of the Kerberos kit; nothing to do here.
  prepare_report_and_form_files(app->paths);
  // Has to come before the channel takes user_data and before new_launcher looks at
  // system_status_check.
  prepare_user_settings(*app);

  app->catalogue = std::make_unique<host::SystemsCatalogue>(app->paths.SYSTEMS_FILE, utils);
  // The order matters: the packaged list updates the systems file, the added systems are restored,
  // and only then is the whole list read. The names, launchers and status entries below are all
  // made from that one reading.
  app->catalogue->update_systems_file(base.path / "systems.json");
  restore_added_systems(*app, utils);
  Json all_systems = app->catalogue->get_all_systems();
  std::vector<std::string> names;
  for (auto& [name, record] : all_systems.items()) names.push_back(name);

  prepare_remote_channel(*app);
  comms::jobs_cache_file_setup(app->paths.JOBS_CACHE_FILE, names, utils);
  setup_launchers(*app, all_systems);
  launcher::create_local_port_file(app->paths.JOBS_CACHE_FILE, app->paths.PORT_FILE);
  seed_system_status(*app, all_systems);
  // Comes after the launchers, the jobs cache and the port file are set up, because it is given
  // all the launchers and the cache to work from.
  launcher::restart_submitted_jobs(app->HPC_OBJECTS.all(), app->paths.JOBS_CACHE_FILE, utils);
  app->plugin_catalogue = std::make_unique<plugins::PluginCatalogue>(
      plugins::plugin_folders(app->paths.PLUGINS_DIR, base.path), logging.add_file_logger("plugins"));
  app->plugin_catalogue->install();
  // Next: the transfer stream clean-up.
  start_smart_queue(*app, logging.add_file_logger("smartq"));
  // Kept as the last step because a second start polls for this file and asks for a link as soon
  // as it can read a token.
  write_api_token(*app);
  return app;
}

}  // namespace vantrel::service
