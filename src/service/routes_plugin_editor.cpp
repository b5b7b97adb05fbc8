// The plugin editor: the systems the form offers, icon conversion, saving
// and deleting plugin files.
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "platform/json_file.h"
#include "logs/log_system.h"
#include "logs/logger.h"
#include "plugins/editor/plugin_file_name.h"
#include "plugins/editor/icon_conversion_gate.h"
#include "plugins/editor/icon_image.h"
#include "plugins/editor/node_types.h"
#include "plugins/editor/plugin_editor.h"
#include "service/application.h"
#include "service/capped_upload.h"
#include "service/http_helpers.h"
#include "service/routes.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxIconUpload = 2 * 1024 * 1024;
// Two conversions at once take under a second each at the largest picture
// taken; a third request waits this long for one to end (a second tab or a
// double click still gets its icon), then is told to try again, so a flood
// of uploads cannot pile up threads and decoded pictures.
constexpr std::chrono::milliseconds kIconSlotWait{5000};

// What the editor's routes share; made on first use and kept for the
// process (the node types are read once, as the form's choices are).
class EditorRoutes {
 public:
  explicit EditorRoutes(Application& app) : app_(app), log_(logs::file_logger("plugins")) {}

  void systems(httplib::Response& res) {
    const fs::path packaged = app_.base.path / "systems.json";
    try {
      send_json(res, Json{{"results", platform::read_json_file(packaged)}});
    } catch (const platform::JsonFileError& e) {
      log_.error("Unable to read the packaged systems catalogue", {{"reason", e.what()}});
      res.status = 500;
    }
  }

  void upload_image(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    CappedUpload upload = read_capped_upload(req, reader, "image_file", kMaxIconUpload);
    switch (upload.outcome) {
      case CappedUpload::Outcome::TooLarge:
        return refuse_image(res, 413, "the image is larger than 2 MiB");
      case CappedUpload::Outcome::Missing:
        return refuse_image(res, 400, "the upload has no file field 'image_file'");
      case CappedUpload::Outcome::Malformed:
        return refuse_image(res, 400, "the upload is not a complete multipart form");
      case CappedUpload::Outcome::Read:
        break;
    }
    auto slot = plugins::icon_conversion_gate().acquire(kIconSlotWait);
    if (!slot) {
      res.set_header("Retry-After", "2");
      return refuse_image(res, 503, "Vantrel is busy converting other images; try again in a moment");
    }
    plugins::IconConversion icon = plugins::convert_image(upload.content);
    if (!icon.ok()) return refuse_image(res, 400, icon.error);
    send_json(res, Json{{"results", icon.data_uri}});
  }

  void save_plugin(const httplib::Request& req, httplib::Response& res) {
    platform::ParsedJson form = platform::parse_json(req.body);
    if (!form.ok()) return save_failed(res, Json("The plugin form is not valid JSON: " + form.error), form.error);
    const plugins::PluginSchema* schema = plugin_schema(res);
    if (!schema) return;
    const plugins::NodeTypeMap& node_types = node_type_map();
    const Json groups = app_.catalogue->get_system_groups();
    plugins::PluginEditor editor(app_.paths.PLUGINS_DIR, *schema, log_);
    plugins::SaveOutcome outcome = editor.format_and_save(std::move(form.value), {node_types, groups});
    if (!outcome.saved) {
      Json body = outcome.errors.empty() ? Json(outcome.failure) : plugins::to_json(outcome.errors);
      return save_failed(res, body, outcome.failure);
    }
    log_.info("plugin file saved", Json{{"file", outcome.file.string()}});
    reload_catalogue();
    res.status = 200;
  }

  void delete_plugin(const httplib::Request& req, httplib::Response& res) {
    platform::ParsedJson body = platform::parse_json(req.body);
    const Json filename = body.ok() && body.value.is_object() ? body.value.value("filename", Json()) : Json();
    if (!filename.is_string()) return bad_request(res, "The request needs the plugin's 'filename' as text.");
    if (!plugins::is_plain_plugin_file_name(filename.get<std::string>()))
      return bad_request(res, plugins::kPlainFileNameRule);
    if (auto error = plugins::delete_plugin_file(app_.paths.PLUGINS_DIR, filename.get<std::string>(), log_)) {
      log_.error("plugin file not deleted", Json{{"file", filename}, {"reason", *error}});
      return send_json(res, Json(*error), 500);
    }
    reload_catalogue();
    res.status = 200;
  }

 private:
  void refuse_image(httplib::Response& res, int status, const std::string& reason) {
    log_.error("Unable to convert image: " + reason, Json{{"reason", reason}});
    send_json(res, Json("Unable to convert image: " + reason), status);
  }

  void save_failed(httplib::Response& res, const Json& body, const std::string& reason) {
    log_.error("Format and save failed: " + reason, {{"traceback", body}});
    send_json(res, body, 500);
  }

  // The schema is read at the first save; a missing or broken schema file
  // fails each save with its reason rather than the whole service.
  const plugins::PluginSchema* plugin_schema(httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!schema_) {
      try {
        schema_ = std::make_unique<plugins::PluginSchema>(plugins::plugin_schema_file(app_.base.path));
      } catch (const std::exception& e) {
        save_failed(res, Json(std::string("The plugin schema cannot be used: ") + e.what()), e.what());
        return nullptr;
      }
    }
    return schema_.get();
  }

  const plugins::NodeTypeMap& node_type_map() {
    std::call_once(node_types_once_, [this] {
      node_types_ = plugins::node_types_for_systems_and_groups(
          app_.catalogue->get_all_systems(), app_.catalogue->get_system_groups(), app_.catalogue->get_node_types(),
          log_);
    });
    return node_types_;
  }

  // The launch form reads the catalogue; a saved or deleted plugin shows
  // there at once. Another user file that breaks the reload does not undo
  // the save: the previous catalogue stays and the reason is logged.
  void reload_catalogue() {
    try {
      if (auto error = app_.plugin_catalogue->reload_plugins())
        log_.warning("The plugin catalogue could not be reloaded after the change", {{"reason", *error}});
    } catch (const std::exception& e) {
      log_.warning("The plugin catalogue could not be reloaded after the change", {{"reason", e.what()}});
    }
  }

  Application& app_;
  logs::Logger& log_;
  std::mutex mutex_;
  std::unique_ptr<plugins::PluginSchema> schema_;  // Guarded by mutex_
  std::once_flag node_types_once_;
  plugins::NodeTypeMap node_types_;  // Written once under node_types_once_
};

}  // namespace

void register_plugin_editor_routes(httplib::Server& server, Application& app) {
  auto routes = std::make_shared<EditorRoutes>(app);
  server.Get("/plugins/editor/systems",
             [routes](const httplib::Request&, httplib::Response& res) { routes->systems(res); });
  server.Post("/plugins/editor/upload-and-convert-image",
              [routes](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                routes->upload_image(req, res, reader);
              });
  server.Post("/plugins/editor/save-plugin",
              [routes](const httplib::Request& req, httplib::Response& res) { routes->save_plugin(req, res); });
  server.Put("/plugins/editor/delete-plugin",
             [routes](const httplib::Request& req, httplib::Response& res) { routes->delete_plugin(req, res); });
}

}  // namespace vantrel::service
