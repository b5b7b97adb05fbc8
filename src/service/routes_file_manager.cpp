// Moving data: start a copy, follow its stream file live, list and remove
// the stream files.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "filemanager/file_manager.h"
#include "filemanager/local_folder_listing.h"
#include "filemanager/remote_folder_listing.h"
#include "filemanager/stream_events.h"
#include "filemanager/stream_files.h"
#include "logs/log_system.h"
#include "service/application.h"
#include "service/client_presence.h"
#include "service/http_helpers.h"
#include "service/request_reader.h"
#include "service/routes.h"

namespace vantrel::service {

namespace {

namespace fs = std::filesystem;

// The launcher of one side; none for the workstation ("local").
launcher::SystemLauncher* side_launcher(Application& app, const std::string& system) {
  if (system == "local") return nullptr;
  return &requested_launcher(app, system, fmt::format("'{}' was not found in app.HPC_OBJECTS", system));
}

// A null launcher, the workstation, is never a gateway, so callers can pass either side unchecked;
// nor is a system without `auth_type`.
bool is_gateway(const launcher::SystemLauncher* launcher) {
  return launcher && launcher->hpc_data().value("auth_type", "") == "DravoGateway";
}

// Copies between two systems, or between a system and the workstation. The checks made here come
// before the stream file is created, so a request they refuse leaves no file behind; a refusal by
// the manager comes later, when the file exists.
void file_manager_transfer(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  const std::string src_system = nested_text(body, "source", "system", "source_data");
  const std::string src_path = nested_text(body, "source", "path", "source_data");
  const std::string dest_system = nested_text(body, "dest", "system", "dest_data");
  const std::string dest_path = nested_text(body, "dest", "path", "dest_data");
  launcher::SystemLauncher* src = side_launcher(app, src_system);
  launcher::SystemLauncher* dest = side_launcher(app, dest_system);
  if (is_gateway(src) && is_gateway(dest)) throw BadRequest("Gateway to gateway transfers are not yet supported.");
  // Past this check at most one launcher is null, which the dereferences below rely on.
  if (!src && !dest) throw BadRequest("Both sides of the transfer are the workstation; copy the file locally.");
  const auto stream_file = filemanager::create_stream_file(app.paths.FILE_MANAGER_DIR);
  if (!stream_file) {
    // Answered as it always was: a failed request without a body.
    app.logger.error("stream file not created", Json{{"folder", app.paths.FILE_MANAGER_DIR.string()}});
    res.status = 500;
    return;
  }
  filemanager::FileManager manager(*stream_file, app.paths.HOME, app.xfer_time.get(), logs::file_logger("smartq"));
  // A refused transfer has ended its stream file with the reason already.
  std::optional<std::string> refused;
  // The null side picks the direction: local to a system is an upload run on dest, a system to
  // local a download run on src, and two systems take the last branch. Only the upload passes a
  // speed, 0.0 when there is no xfer_time.
  if (!src)
    refused = manager.transfer_local_and_remote(*dest, src_path, dest_path, true,
                                                app.xfer_time ? app.xfer_time->get_upload_bps(dest_system) : 0.0);
  else if (!dest)
    refused = manager.transfer_local_and_remote(*src, src_path, dest_path, false);
  else
    refused = manager.transfer_remote_to_remote(*src, src_path, *dest, dest_path);
  if (refused) throw BadRequest(*refused);
  // Only the bare file name goes out, because the stream route takes `outFile` as a plain name and
  // joins it to FILE_MANAGER_DIR itself.
  send_json(res, Json{{"results",
                       {{"outFile", manager.out_file().filename().string()},
                        {"fileType", manager.is_dir() ? "directory" : "file"}}}});
}

// Carries on with an upload that was cut: the same source and destination
// as the transfer that failed, a new stream file for the rest.
void file_manager_resume(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  const std::string src_system = nested_text(body, "source", "system", "source_data");
  const std::string src_path = nested_text(body, "source", "path", "source_data");
  const std::string dest_system = nested_text(body, "dest", "system", "dest_data");
  const std::string dest_path = nested_text(body, "dest", "path", "dest_data");
  // Once this passes, the destination is not "local", so side_launcher returns a launcher or
  // throws, and `*dest` below is never null.
  if (src_system != "local" || dest_system == "local")
    throw BadRequest("Only an upload from this workstation to a system can be resumed.");
  launcher::SystemLauncher* dest = side_launcher(app, dest_system);
  if (is_gateway(dest)) throw BadRequest("Uploads to a gateway system cannot be resumed; copy the file anew.");
  const auto stream_file = filemanager::create_stream_file(app.paths.FILE_MANAGER_DIR);
  if (!stream_file) {
    app.logger.error("stream file not created", Json{{"folder", app.paths.FILE_MANAGER_DIR.string()}});
    return send_json(res, Json("The transfer's progress file could not be created."), 500);
  }
  filemanager::FileManager manager(*stream_file, app.paths.HOME, nullptr, logs::file_logger("smartq"));
  if (auto refused = manager.resume_upload(*dest, src_path, dest_path)) throw BadRequest(*refused);
  send_json(res, Json{{"results", {{"outFile", manager.out_file().filename().string()}, {"fileType", "file"}}}});
}

// The status and the words of a listing that could not be made.
void answer_listing_problem(httplib::Response& res, const std::string& where, const std::string& path,
                            const filemanager::FolderListing& listing) {
  using filemanager::ListingProblem;
  const std::string shown = path.empty() ? "~" : path;
  const std::string detail = listing.message.empty() ? "" : " (" + listing.message + ")";
  switch (listing.problem) {
    case ListingProblem::BadPath:
      // The end of the message depends on the side: the workstation is offered an absolute path or
      // ~, a system also a $VARIABLE. The comparison needs the exact words "this workstation" that
      // file_manager_list passes, so change both together.
      return send_json(res, Json(fmt::format("'{}' is not a folder path {} can list: give an absolute path, or "
                                             "one that begins with ~{}.", shown, where,
                                             where == "this workstation" ? "" : " or a $VARIABLE")), 400);
    case ListingProblem::Missing:
      return send_json(res, Json(fmt::format("There is no folder '{}' on {}.", shown, where)), 404);
    case ListingProblem::NotAFolder:
      return send_json(res, Json(fmt::format("'{}' on {} is not a folder.", shown, where)), 400);
    case ListingProblem::Denied:
      return send_json(res, Json(fmt::format("The folder '{}' on {} cannot be read: permission denied{}.", shown,
                                             where, detail)), 403);
    // Takes every problem not named above and reports it with the listing's own message. None
    // would land here too, so the caller must rule it out first.
    default:
      return send_json(res, Json(fmt::format("{} could not be asked for the folder '{}': {}.", where, shown,
                                             listing.message)), 502);
  }
}

// One folder of the workstation ("local") or of a system, as the file
// manager's panes browse them. Times are whole seconds since 1970 (UTC).
void file_manager_list(Application& app, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("system")) throw BadRequest("Missing 'system' in the query: a system's name, or local.");
  const std::string system = req.get_param_value("system");
  const std::string path = req.get_param_value("path");
  filemanager::FolderListing listing;
  if (system == "local") {
    listing = filemanager::list_local_folder(path, app.paths.HOME);
  } else {
    launcher::SystemLauncher& launcher = *side_launcher(app, system);
    // The path is judged before the user, so a bad path gets 400 even where no user is known yet.
    // The system is asked only when both are in order.
    if (!filemanager::is_listable_remote_path(path)) listing.problem = filemanager::ListingProblem::BadPath;
    else if (launcher.user().empty())
      return send_json(res, Json(fmt::format("No user is known on {} yet: sign in to it on the Jobs page first.",
                                             system)), 409);
    else listing = filemanager::list_remote_folder(launcher, path);
  }
  if (listing.problem != filemanager::ListingProblem::None)
    return answer_listing_problem(res, system == "local" ? "this workstation" : system, path, listing);
  send_json(res, filemanager::listing_json(system, listing));
}

// Follows one stream file from its start: complete lines become events,
// an end marker (which has no line break) ends the response.
class StreamFollower {
 public:
  explicit StreamFollower(fs::path file) : file_(std::move(file)), in_(file_, std::ios::binary) {}

  // False once the response has ended (a marker, a gone file or a gone client).
  bool pump(httplib::DataSink& sink) {
    // One call is one step, and true asks for another. With 100000 bytes waiting, the first call
    // takes 65536, the second 34464, and the third finds nothing and waits.
    std::string chunk(65536, '\0');
    in_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in_.gcount()));
    // Reaching the end sets eofbit and failbit, and a stream in that state reads nothing more;
    // clearing it lets the next call see what has been appended since.
    in_.clear();
    const std::string events = events_.feed(chunk);
    if (!events.empty() && !sink.write(events.data(), events.size())) return left();
    // Checked after the write, so events made from the last chunk reach the client before the
    // response ends.
    if (events_.outcome() != filemanager::StreamEvents::Outcome::Running) return end(sink);
    if (chunk.empty()) {
      // Looked at only when nothing was read: a deleted file stays readable through the open
      // stream, so its remaining bytes are sent first.
      if (!fs::exists(file_)) return end(sink);
      // With nothing to write, a closed connection would not show up as a failed write, so it is
      // asked for here.
      if (!client_still_there(sink)) return left();
      // Without this pause, an idle transfer would make the server call pump in a tight loop; new
      // data waits about 200 ms at most.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }

 private:
  // Ends the response of a client that closed its connection.
  bool left() {
    logs::file_logger("smartq").info(
        fmt::format("Stopped following {}: the client left.", file_.filename().string()),
        Json{{"stream_file", file_.filename().string()}});
    return false;
  }

  bool end(httplib::DataSink& sink) {
    // Completes the chunked response; left() skips this, as nobody is there to read it.
    sink.done();
    return false;
  }

  fs::path file_;
  // Its read position is the record of how far the file has been followed, so each pump carries on
  // where the last one stopped.
  std::ifstream in_;
  filemanager::StreamEvents events_;
};

void file_manager_stream(Application& app, const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.get_param_value("outFile");
  // The name is joined to the folder below, where `../x` would lead out of it, so only a plain
  // file name may go on.
  if (!filemanager::is_plain_file_name(name)) throw BadRequest(fmt::format("Out file '{}' does NOT exist!", name));
  const fs::path file = app.paths.FILE_MANAGER_DIR / name;
  if (!fs::is_regular_file(file)) throw BadRequest(fmt::format("Out file '{}' does NOT exist!", file.string()));
  // The server calls the provider after this handler has returned, so the lambda has to own the
  // follower. It is shared because std::function needs a copyable callable, and an ifstream cannot
  // be copied.
  auto follower = std::make_shared<StreamFollower>(file);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream", [follower](size_t, httplib::DataSink& sink) {
    return follower->pump(sink);
  });
}

}  // namespace

// The handlers hold the application by reference and run later, on requests, so it must outlive
// them. A BadRequest they throw is not caught here but passes on to the server's side.
void register_file_manager_routes(httplib::Server& server, Application& app) {
  server.Post("/file-manager/transfer", [&app](const httplib::Request& req, httplib::Response& res) {
    file_manager_transfer(app, req, res);
  });
  server.Post("/file-manager/resume", [&app](const httplib::Request& req, httplib::Response& res) {
    file_manager_resume(app, req, res);
  });
  server.Get("/file-manager/stream", [&app](const httplib::Request& req, httplib::Response& res) {
    file_manager_stream(app, req, res);
  });
  server.Get("/file-manager/list", [&app](const httplib::Request& req, httplib::Response& res) {
    file_manager_list(app, req, res);
  });
  server.Get("/file-manager/active-transfers", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", filemanager::list_stream_files(app.paths.FILE_MANAGER_DIR)}});
  });
  server.Delete("/file-manager/delete-stream-file", [&app](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.get_param_value("file");
    std::error_code ec;
    // Best effort: a refused name is skipped and a failed removal only fills `ec`, which is not
    // read. The answer is 200 either way, so deleting the same file twice is no error.
    if (filemanager::is_plain_file_name(name)) fs::remove(app.paths.FILE_MANAGER_DIR / name, ec);
    res.status = 200;
  });
}

}  // namespace vantrel::service
