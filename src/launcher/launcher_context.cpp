/*
 * Builds fresh status records whose keys are already set, so a reader finds "", false or an empty
 * object, and hands out the port lock.
 */
#include "launcher/launcher_context.h"

namespace vantrel::launcher {

std::mutex& port_check_lock() {
  // Created on the first call, thread-safely; every caller gets this same mutex.
  static std::mutex lock;
  return lock;
}

Json job_status_record() {
  Json record = Json::object();
  for (const char* key : {"apps_launched", "stderr", "stdout", "warn_msg", "app_status", "access_banner"})
    record[key] = "";
  record["tunnel_out"] = Json::object();
  record["displayTableInfo"] = false;
  return record;
}

Json app_status_record() {
  Json record = Json::object();
  for (const char* key : {"command", "stop", "name", "remote_port", "local_port", "tunnel_status"}) record[key] = "";
  record["tunnel_started"] = false;
  record["remote_server_running"] = false;
  record["stopped"] = false;
  return record;
}

}  // namespace vantrel::launcher
