/*
 * Rewrites the editor's form, in place and step by step, into the definition that is saved. Faults
 * come in two kinds: add_error records one about a field and lets the run go on, while
 * MalformedForm is thrown for a wrong shape and ends it. Input-only keys are taken out of the form
 * as they are read, and their converted values go back under the names the definition uses.
 * Applications and parameters turn from lists into objects keyed by name, so repeats are looked
 * for while they are still lists.
 */
#include "plugins/editor/plugin_form.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "logs/logger.h"
#include "plugins/editor/plugin_file_name.h"

namespace vantrel::plugins {
namespace {

inline constexpr const char* kPortRule = "Port must be a whole number between 1024 and 56535";
inline constexpr long long kLowestPort = 1024;
inline constexpr long long kHighestPort = 56535;
inline constexpr const char* kFreePort = "${FREE_PORT}";

// A form shaped otherwise than the editor sends it; ends the conversion.
struct MalformedForm {
  std::string what;
};

// Holds the state of one conversion. run() moves result_ out at the end, so an object serves a
// single form.
class FormFormatter {
 public:
  FormFormatter(const FormSite& site, logs::Logger& log) : site_(site), log_(log) {}

  FormattedPlugin run(Json form) {
    try {
      if (!form.is_object()) throw MalformedForm{"The plugin form must be a JSON object"};
      format_filename(form);
      format_description(form);
      format_available_on(form);
      format_applications(form);
      // Has to come after format_applications: nulls inside lists are not removed, so those in
      // applications and parameters can be reached only once both are keyed objects.
      remove_null_items(form);
      result_.definition = std::move(form);
    } catch (const MalformedForm& malformed) {
      // Errors recorded before the throw stay in the result; the half-converted form is dropped
      // and definition remains an empty object.
      result_.failure = malformed.what;
    }
    // A member is not moved implicitly on return, so without std::move the whole result would be
    // copied.
    return std::move(result_);
  }

 private:
  void add_error(std::string type, std::string name, std::string description,
                 std::optional<size_t> app_index = std::nullopt, std::optional<size_t> param_index = std::nullopt) {
    Json fields = {{"error_type", type}, {"name", name}};
    if (app_index) fields["app_index"] = *app_index;
    if (param_index) fields["param_index"] = *param_index;
    // Logged before the push_back below, which moves the texts away.
    log_.error(description, fields);
    result_.errors.push_back({std::move(type), std::move(name), std::move(description), app_index, param_index});
  }

  // Moves a value out and erases its key, so the key does not reach the definition. An absent key
  // and an explicit null both come back as null.
  static Json take(Json& object, const char* key) {
    if (!object.contains(key)) return nullptr;
    Json value = std::move(object[key]);
    object.erase(key);
    return value;
  }

  // Null counts as an empty name, which callers can report as a missing field; a number or a list
  // is a malformed form.
  static std::string name_text(const Json& value, const char* what) {
    if (value.is_null()) return "";
    if (!value.is_string()) throw MalformedForm{fmt::format("{} must be text", what)};
    return value.get<std::string>();
  }

  void format_filename(Json& form) {
    std::string filename = name_text(take(form, "filename"), "'filename'");
    if (filename.empty()) return add_error("required", "filename", "No filename provided");
    auto base = plugin_base_name(filename);
    // base_name stays empty here, but the steps after this one still run and collect their own
    // errors.
    if (!base) return add_error("filename", "filename", kPlainFileNameRule);
    result_.base_name = *base;
  }

  static void format_description(Json& form) {
    if (!form.contains("description")) return;
    Json& description = form["description"];
    if (description.is_null()) return;
    if (!description.is_string()) throw MalformedForm{"'description' must be text with line breaks"};
    const std::string text = description.get<std::string>();
    if (text.empty()) return;
    Json lines = Json::array();
    size_t start = 0;
    // Traced on "a\r\n\nb": the lines are "a", "" and "b", as an empty line in the middle is kept
    // and the '\r' is cut. "a\n" gives just "a": the second round starts at the end of the text
    // and breaks.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A final line break ends the last line; it does not open another.
      if (end == text.size() && start == end && start != 0) break;
      lines.push_back(line);
      start = end + 1;
    }
    description = std::move(lines);
  }

  std::vector<std::string> node_type_list(const Json& value) {
    std::vector<std::string> types;
    if (value.is_null()) return types;
    if (!value.is_array()) throw MalformedForm{"'nodeTypes' must be a list of node types"};
    for (const auto& type : value) types.push_back(name_text(type, "A node type"));
    return types;
  }

  std::string available_on_text(const Json& place) {
    if (!place.is_object()) throw MalformedForm{"Each 'availableOn' element must be an object"};
    const std::string name = name_text(place.value("name", Json()), "An 'availableOn' name");
    std::string text = name;
    // The prefix sets a group apart from a system in the text, but the node types below are still
    // looked up under the bare name.
    if (site_.groups.is_object() && site_.groups.contains(name)) {
      log_.info(fmt::format("Found group name {} in available on", name), Json{{"group", name}});
      text = "HPC-Group-" + name;
    }
    std::vector<std::string> types = node_type_list(place.value("nodeTypes", Json()));
    // A system "alpha" with compute and gpu chosen becomes "alpha:compute:gpu", or just "alpha"
    // when add_node_types says the bare name is enough.
    if (!types.empty() && add_node_types(site_.node_types, name, types, log_))
      for (const auto& type : types) text += ":" + type;
    return text;
  }

  void format_available_on(Json& form) {
    Json places = take(form, "availableOn");
    if (places.is_null()) return;
    if (!places.is_array()) throw MalformedForm{"'availableOn' must be a list"};
    // A missing, null or empty list leaves "available-on" out rather than writing an empty one.
    if (places.empty()) return;
    Json texts = Json::array();
    for (const auto& place : places) texts.push_back(available_on_text(place));
    form["available-on"] = std::move(texts);
  }

  static Json& as_object(Json& value, const char* what) {
    if (!value.is_object()) throw MalformedForm{fmt::format("Each {} must be an object", what)};
    return value;
  }

  // Positions of entries whose non-empty name repeats an earlier one.
  static std::vector<size_t> repeated_names(Json& list, const char* what) {
    // Only the later entries are reported: the names a, b, a and two empty ones give position 2.
    // Empty names are left to the callers, which report them as required.
    std::vector<size_t> repeats;
    std::set<std::string> seen;
    for (size_t i = 0; i < list.size(); ++i) {
      std::string name = name_text(as_object(list[i], what).value("name", Json()), "A name");
      if (!name.empty() && !seen.insert(name).second) repeats.push_back(i);
    }
    return repeats;
  }

  void format_and_test_port(Json& app, size_t app_index) {
    Json& port = app["port"];
    // The node's free port, chosen at each start (as the packaged plugins
    // use it): loading one of those into the editor must save again.
    if (port == kFreePort) return;
    if (port.is_string()) {
      std::string text = port.get<std::string>();
      long long number = 0;
      // from_chars takes neither leading spaces nor a plus sign, and the end check refuses
      // trailing text: "8080" passes, "8080x" and "" do not. A number too big for long long fails
      // through the error code.
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size())
        return add_error("Number", "port", kPortRule, app_index);
      port = number;
    }
    // 8080.0 is refused, being stored as a floating-point number.
    bool whole = port.is_number_integer() || port.is_number_unsigned();
    if (!whole || port.get<long long>() < kLowestPort || port.get<long long>() > kHighestPort)
      add_error("Number", "port", kPortRule, app_index);
  }

  static bool is_empty_value(const Json& value) {
    return value.is_null() || (value.is_string() && value.get<std::string>().empty());
  }

  void drop_if_empty(Json& app, const char* key, const std::string& name) {
    if (app.contains(key) && !is_empty_value(app[key])) return;
    log_.info(fmt::format("Removing '{}' key from {}", key, name), Json{{"key", key}, {"application", name}});
    app.erase(key);
  }

  Json format_params(Json params, size_t app_index) {
    if (params.is_null()) params = Json::array();
    if (!params.is_array()) throw MalformedForm{"'params' must be a list"};
    // This call also throws if an entry is not an object, which the loop below relies on when it
    // takes keys out of each one.
    for (size_t repeat : repeated_names(params, "parameter"))
      add_error("unique", "name", "Parameter names must be unique per Application.", app_index, repeat);
    Json keyed = Json::object();
    for (size_t i = 0; i < params.size(); ++i) {
      Json& param = params[i];
      std::string name = name_text(take(param, "name"), "A parameter name");
      if (name.empty()) {
        // i is the position in the submitted list, so it still fits the form after nameless
        // entries are skipped.
        add_error("required", "name", "Param name is required", app_index, i);
        continue;
      }
      if (param.value("type", Json()) == "string") param.erase("enum");
      // A repeated name replaces the earlier entry; the "unique" error recorded above already
      // keeps format_and_save from writing the file.
      keyed[name] = std::move(param);
    }
    return keyed;
  }

  void format_applications(Json& form) {
    Json apps = take(form, "applications");
    if (!apps.is_array()) throw MalformedForm{"'applications' must be a list"};
    for (size_t repeat : repeated_names(apps, "application"))
      add_error("unique", "name", "Application names must be unique.", repeat);
    Json keyed = Json::object();
    for (size_t i = 0; i < apps.size(); ++i) {
      Json& app = apps[i];
      std::string name = name_text(take(app, "name"), "An application name");
      if (name.empty()) {
        add_error("required", "name", "Application name is required", i);
        continue;
      }
      // Runs before the port check, so a port left blank means no port rather than a bad one.
      drop_if_empty(app, "port", name);
      if (app.contains("port")) format_and_test_port(app, i);
      drop_if_empty(app, "socket", name);
      Json params = format_params(take(app, "params"), i);
      // An application without parameters gets an empty object here, so the key is present in each
      // one.
      app["params"] = std::move(params);
      keyed[name] = std::move(app);
    }
    form["applications"] = std::move(keyed);
  }

  // Lists are left as they are: only objects nested in objects lose nulls.
  static void remove_null_items(Json& object) {
    for (auto it = object.begin(); it != object.end();) {
      if (it->is_null()) {
        // erase returns the entry after the removed one, so stepping again would skip it. An
        // object that loses its last entry stays as {}.
        it = object.erase(it);
        continue;
      }
      if (it->is_object()) remove_null_items(*it);
      ++it;
    }
  }

  const FormSite& site_;
  logs::Logger& log_;
  FormattedPlugin result_;
};

}  // namespace

FormattedPlugin format_plugin_form(Json form, const FormSite& site, logs::Logger& log) {
  return FormFormatter(site, log).run(std::move(form));
}

}  // namespace vantrel::plugins
