// Job events reported to the analytics service.
#include "launcher/job_events.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "launcher/analytics.h"
#include "logs/logger.h"
#include "platform/text.h"

namespace vantrel::launcher {

// Turns a job's record in the jobs cache into one JSON event and posts it to the analytics
// service. job_log_structure lays out the keys with empty defaults, so a field that
// log_to_remote_server does not fill, such as node_type on later events, still reaches the service
// as "". log_to_remote_server then fills in what the cache knows, with create_app_string
// condensing the applications into one text. Once a "success" or "fail" has been posted, the job's
// cache record is marked, and that mark makes later events for the job stop early.
Json JobEvents::job_log_structure() const {
  Json record = Json::object();
  for (const char* key : {"system", "job_id", "application", "node_type", "status", "queue", "walltime",
                          "num_nodes", "log_file"})
    record[key] = "";
  record["user_info"] = context_.user_info ? context_.user_info() : Json::object();
  return record;
}

// Joins the applications as "name parameters", separated by ", ". The parameters are the words
// after the first word containing "utils": name "vnc" with command "/opt/utils/start.sh -g 800"
// gives "vnc -g 800". A command without such a word gives the name alone, and a name or command
// that is not a text counts as "".
std::string JobEvents::create_app_string(const Json& apps) {
  std::string text;
  bool first = true;
  for (const Json& app : apps) {
    const std::string command = app.value("command", Json("")).is_string() ? app.value("command", "") : "";
    std::vector<std::string> words = platform::split(command, ' ');
    std::string parameters;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i].find("utils") == std::string::npos) continue;
      for (size_t j = i + 1; j < words.size(); ++j) parameters += (j > i + 1 ? " " : "") + words[j];
      break;
    }
    std::string item = app.value("name", Json("")).is_string() ? app.value("name", "") : "";
    item += " " + parameters;
    text += first ? item : ", " + item;
    first = false;
  }
  return platform::trim(text);
}

void JobEvents::log_to_remote_server(const std::string& job_id, const std::string& status,
                                          const std::optional<std::string>& node_type) {
  if (context_.analytics_url.empty()) {
    // Static, so the notice appears once per process however many jobs report events.
    static std::once_flag told;
    std::call_once(told, [this] { channel_.log().info("No analytics service is configured: job events are not sent.",
                          Json{{"system", channel_.system_name()}});
    });
    return;
  }
  Json cached;
  try {
    cached = channel_.retrieve_job_info_from_cache_file(job_id);
  } catch (const std::exception& e) {
    channel_.log().error("jobs cache unreadable", Json{{"job_id", job_id}, {"system", channel_.system_name()}, {"error", e.what()}});
    return;
  }
  if (cached.empty()) {
    channel_.log().warning(fmt::format("Cannot log to remote server since '{}' does not exist in jobs cache file.", job_id), Json{{"job_id", job_id}, {"system", channel_.system_name()}});
    return;
  }
  // The mark is set below after a final status was posted, so a job is not reported again once its
  // success or failure is known.
  if (cached.value("logged_status", false) == true) {
    channel_.log().warning(fmt::format("Job {} for {} has already been logged. Status '{}' will be ignored.", job_id,
                              channel_.system_name(), status), Json{{"job_id", job_id}, {"system", channel_.system_name()}, {"status", status}});
    return;
  }
  Json event = job_log_structure();
  event["application"] = create_app_string(cached.value("apps", Json::array()));
  event["system"] = channel_.system_name();
  event["job_id"] = job_id;
  event["status"] = status;
  event["queue"] = cached.value("queue", Json(""));
  event["num_nodes"] = cached.value("node_count", Json(""));
  event["walltime"] = cached.value("walltime", Json(""));
  if (node_type) event["node_type"] = *node_type;
  if (status == "fail") {
    using namespace std::chrono;
    auto millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::string name = fmt::format("{}_{}.log", account_.user(), millis);
    // The name is put in the event before the upload is tried; a failed upload is logged and the
    // event is still posted.
    event["log_file"] = name;
    if (auto error = upload_file(context_.analytics_url + "/upload-log-file/filename=" + name, output_log_, "file"))
      channel_.log().info("Could not upload log file to remote server: " + *error, Json{{"job_id", job_id}, {"system", channel_.system_name()}}, logs::kWithStack);
  }
  // Returning here leaves the job unmarked, so a later event for it can still be sent.
  if (auto error = post_json(context_.analytics_url + "/log-job-info-v1.2", event)) {
    channel_.log().error("Could not log to remote server: " + *error, Json{{"job_id", job_id}, {"system", channel_.system_name()}}, logs::kWithStack);
    return;
  }
  // The posts take up to 40 s; only the one key this report owns is written,
  // so what others changed meanwhile (a stop, a tunnel) stays.
  if (status == "success" || status == "fail") channel_.book().logged_status_noted(job_id);
}

}  // namespace vantrel::launcher
