// The browser's view of the logs: the live stream, a whole-file reload, an
// uploaded log file and the list of log names.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "logs/log_system.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/application.h"
#include "service/client_presence.h"
#include "service/http_helpers.h"
#include "service/request_reader.h"
#include "service/routes.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;

// How long one turn of a log stream waits for a record. A quiet turn also
// checks that the client is still there, so a closed tab's stream ends
// within two turns.
constexpr auto kStreamTurn = std::chrono::milliseconds(200);
// Time for an open stream to see at its next turn that it was replaced.
constexpr auto kStreamHandOver = std::chrono::milliseconds(500);

// "combined" stands for the root logger, other names for the logger so called. The result is null
// when that logger has no web stream handler, which get_logtail has to deal with.
std::shared_ptr<logs::WebStreamHandler> own_stream_handler(const std::string& name) {
  auto& logging = logs::log_system();
  logs::Logger& logger = name == "combined" ? logging.root() : logging.get_logger(name);
  return logger.web_stream_handler();
}

void stream_events(httplib::Response& res, std::shared_ptr<logs::WebStreamHandler> handler,
                   const std::string& name) {
  // Shared because httplib calls the provider after this function has returned; the lambda's copy
  // keeps the stream and its handler alive until the response ends.
  auto stream = std::make_shared<logs::EventStream>(std::move(handler), name,
                                                    logs::log_system().stream_selector(), kStreamTurn);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream", [stream, name](size_t, httplib::DataSink& sink) {
    auto event = stream->next();
    // No event at all means the stream is over, and done() closes the chunked body properly. An
    // empty event is different: a quiet turn, on which only the client's presence is tested.
    if (!event) {
      sink.done();
      return true;
    }
    const bool delivered = event->empty() ? client_still_there(sink) : sink.write(event->data(), event->size());
    if (!delivered)
      logs::log_system().root().info(fmt::format("Stopped streaming the log '{}': the client left.", name),
                                     Json{{"log", name}});
    // Returning false makes httplib drop the connection and stop calling the provider, which
    // releases the stream.
    return delivered;
  });
}

void get_logtail(Application& app, const httplib::Request& req, httplib::Response& res) {
  const auto values = query_values(req, {"name"});
  if (!values) return answer_missing_query(res, app.logger, req);
  const std::string& name = (*values)[0];
  // Tested with the suffix it gets later, because the name becomes part of a path on reload.
  // Testing before the selector changes also means a refused name does not end a stream that is
  // open.
  if (!platform::is_plain_file_name(name + ".log")) return bad_request(res, "Invalid log name: " + name);
  // Any non-empty value asks for a reload, even "0" or "false".
  bool reload = !req.get_param_value("reload").empty();

  auto& selector = logs::log_system().stream_selector();
  // Clearing, waiting and then setting ends the open stream even when the same log is asked for
  // again. Without the gap the old stream could find its own name still selected and go on taking
  // records from the same handler. The 500 ms wait spans two 200 ms turns.
  selector.set(std::nullopt);
  std::this_thread::sleep_for(kStreamHandOver);
  selector.set(name);

  auto handler = own_stream_handler(name);
  if (!handler && !reload) {
    app.logger.error(fmt::format("Cannot find WebStreamHandler for '{}'.", name), Json{{"log", name}});
    res.status = 500;
    return;
  }
  if (!handler) {
    app.logger.info(fmt::format("Creating new WebStreamHandler for '{}'.", name), Json{{"log", name}});
    // This handler is not attached to a logger here, so the stream shows what the reload below
    // reads from the file.
    handler = std::make_shared<logs::WebStreamHandler>();
    reload = true;
  }
  if (reload) {
    app.logger.info(fmt::format("Reloading web stream queue for '{}'.", name), Json{{"log", name}});
    // An engaged result holds the reason for the failure; an empty one means the queue was loaded.
    // This must happen before streaming starts, while a 500 can still be sent.
    auto failure = handler->reload_queue(logs::log_system().log_dir() / (name + ".log"));
    if (failure) {
      app.logger.error(fmt::format("Reload queue failed for '{}': {}", name, *failure),
                       Json{{"log", name}, {"reason", *failure}});
      res.status = 500;
      return;
    }
  }
  stream_events(res, std::move(handler), name);
}

void upload_log_file(Application& app, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_file("logfile")) return bad_request(res, "The upload needs a file field 'logfile'.");
  const auto file = req.get_file_value("logfile");
  // The name is fixed, so each upload replaces the one before.
  auto failure = platform::write_file_atomically(logs::log_system().log_dir() / "user_upload.log",
                                                 file.content);
  if (failure) {
    app.logger.error("Unable to save log file: " + *failure, Json{{"log", "user_upload"}, {"reason", *failure}});
    res.status = 500;
    return;
  }
  // The page can pass this name back to GET /logstream with reload set, which reads the file just
  // written.
  send_json(res, Json{{"logName", "user_upload"}});
}

std::vector<std::string> log_names(const fs::path& log_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
    std::string name = entry.path().filename().string();
    // Cuts at the first dot, so utils.log and utils.log.1 both become "utils" and the search below
    // keeps just one. A name without a dot stays whole.
    name = name.substr(0, name.find('.'));
    if (name != "user_upload" && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  // Compares in lower case, so "Utils" sorts between "jobs" and "web" rather than ahead of both.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return platform::to_lower(a) < platform::to_lower(b);
  });
  return names;
}

}  // namespace

void register_log_routes(httplib::Server& server, Application& app) {
  server.Get("/logstream", [&app](const httplib::Request& req, httplib::Response& res) {
    get_logtail(app, req, res);
  });
  server.Delete("/logstream", [](const httplib::Request&, httplib::Response& res) {
    // Does not wait: an open stream notices the cleared selection at its next turn, after this
    // answer may already have gone out.
    logs::log_system().stream_selector().set(std::nullopt);
    res.status = 200;
  });
  server.Post("/logstream/upload", [&app](const httplib::Request& req, httplib::Response& res) {
    upload_log_file(app, req, res);
  });
  server.Get("/logstream/log-names", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"lognames", log_names(logs::log_system().log_dir())}});
  });
}

}  // namespace vantrel::service
