#pragma once
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/kerberos_kit.h"
#include "auth/tool_search.h"
#include "comms/channel_context.h"
#include "launcher/system_launcher.h"
#include "host/data_dir.h"
#include "host/deployment.h"
#include "host/systems_catalogue.h"
#include "platform/platform.h"
#include "plugins/plugin_catalogue.h"
#include "service/app_state.h"
#include "service/launcher_registry.h"
#include "service/api_token.h"
#include "service/gateway_hand_back.h"
#include "service/one_time_codes.h"
#include "smartq/smart_filter.h"
#include "smartq/smart_queue.h"
#include "smartq/transfer_timing.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::service {

// Where the packaged data files are and whether this is a build tree.
struct BasePath {
  std::filesystem::path path;
  bool dev_mode = false;
};

// Finds resources/ beside the executable (a build tree, development mode)
// or <prefix>/share/vantrel (an installed program).
BasePath find_base_path(const std::filesystem::path& executable);

// Everything the start-up sequence prepares and the routes share. Built
// once by load_application; constant afterwards except where noted.
struct Application {
  Application(BasePath base, const std::filesystem::path& home, logs::Logger& run_logger);

  BasePath base;
  bool DEV_MODE;
  std::optional<std::string> KRB5_CONFIG;  // the environment's value at start-up
  host::DataPaths paths;
  host::Deployment deployment;
  auth::ToolSearch tool_search;
  // The Kerberos kit and ssh programs found through tool_search, and the
  // ticket checks. Made once the deployment is loaded.
  std::unique_ptr<auth::KerberosKit> kerberos_kit;
  std::unique_ptr<host::SystemsCatalogue> catalogue;
  Json user_data = Json::object();   // reloaded only at start-up
  // Whether `name` is a system of the catalogue (the site's or one the user
  // added): the only names that may become part of a file's path.
  bool is_catalogue_system(const std::string& name) const { return HPC_OBJECTS.find(name) != nullptr; }
  AppState state;
  // What every system's remote command channel and launcher share.
  comms::ChannelContext channel;
  launcher::LauncherContext launcher_context;
  // One launcher per catalogue system, active or not, in catalogue order.
  // Built at start-up; gains and loses the systems the user adds and
  // removes.
  LauncherRegistry HPC_OBJECTS;
  // Held by every change of the catalogue file and of the added systems,
  // so that two changes never interleave.
  std::mutex catalogue_change_mutex;
  // The plugin definitions; installed at start-up, loaded by the first
  // /plugins/data?reload request.
  std::unique_ptr<plugins::PluginCatalogue> plugin_catalogue;
  // Where to run and where to copy from; made once at start-up, shared by
  // all requests (each safe for concurrent use).
  std::unique_ptr<smartq::SmartFilter> smart_filter;
  std::unique_ptr<smartq::SmartQueue> smartqueue_obj;
  std::unique_ptr<smartq::TransferTiming> xfer_time;
  ApiToken token;
  OneTimeCodes sign_in_codes;      // one-time codes of the links to new tabs
  OneTimeCodes application_links;  // one-time addresses that send a tab on to an application
  GatewayHandBack gateway_hand_back;  // a cloud gateway sign-in started from the page
  platform::Platform platform = platform::current_platform();
  logs::Logger& logger;  // "run"

  // The Kerberos user when a valid ticket of the realm exists. Installed
  // by the Kerberos tools; without them nobody is signed in.
  std::function<std::optional<std::string>()> kerberos_user_with_valid_ticket;

  // The launcher of the catalogue system `system`; nullptr for an unknown
  // name. The one lookup of a launcher by its system's key.
  launcher::SystemLauncher* find_launcher(const std::string& system);
  // The same, trying the systems' display names ("name") when no key
  // matches: the smart queue's results name systems either way.
  launcher::SystemLauncher* find_launcher_by_key_or_name(const std::string& name);
  // For names read from the catalogue itself, which always have one:
  // throws std::out_of_range for an unknown name (a route then answers 500
  // and changes nothing).
  launcher::SystemLauncher& launcher_for(const std::string& system);
};

// A launcher for the catalogue system `name` with its record, made as the
// start-up makes every launcher.
std::unique_ptr<launcher::SystemLauncher> new_launcher(Application& app, const std::string& name, const Json& record);

// Runs the start-up sequence for the user whose home folder is `home`.
// Throws (platform::JsonFileError or std::runtime_error) when a settings,
// catalogue or packaged file cannot be used: the service does not start.
// `data_dir_existed` says whether ~/.Vantrel was there before this start
// (the instance lock creates it); looked up when not given.
std::unique_ptr<Application> load_application(const BasePath& base, const std::filesystem::path& home,
                                              bool console_logging = true,
                                              std::optional<bool> data_dir_existed = std::nullopt);

}  // namespace vantrel::service
