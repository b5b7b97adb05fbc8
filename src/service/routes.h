/*
 * Declares the functions that fill the HTTP server with its handlers, one call per group of
 * routes. Each takes the server to add to and the application its handlers work on. The file
 * manager's handlers keep a reference to the application, so it has to live for as long as the
 * server answers requests.
 */
#pragma once
#include <httplib.h>

namespace vantrel::service {

// A forward declaration is enough, since the application is only passed by reference here.
struct Application;

// One function per route group; each adds its routes to the server.
void register_static_routes(httplib::Server& server, Application& app);
void register_info_routes(httplib::Server& server, Application& app);
void register_status_routes(httplib::Server& server, Application& app);
void register_log_routes(httplib::Server& server, Application& app);
void register_kerberos_routes(httplib::Server& server, Application& app);
void register_job_routes(httplib::Server& server, Application& app);
void register_job_action_routes(httplib::Server& server, Application& app);
void register_plugin_routes(httplib::Server& server, Application& app);
void register_plugin_editor_routes(httplib::Server& server, Application& app);
void register_smartq_routes(httplib::Server& server, Application& app);
void register_file_manager_routes(httplib::Server& server, Application& app);
void register_report_and_key_routes(httplib::Server& server, Application& app);
void register_settings_routes(httplib::Server& server, Application& app);
void register_user_kit_routes(httplib::Server& server, Application& app);
void register_pki_routes(httplib::Server& server, Application& app);
void register_system_routes(httplib::Server& server, Application& app);

}  // namespace vantrel::service
