/*
 * Takes a submitted form through to a file in the plugins folder, and deletes such files.
 * format_and_save formats the form, checks the result against the schema, and calls save_file only
 * when neither step found an error. A malformed form ends the run before the schema check, since
 * it has no definition to check. Deleting stands apart and needs only the folder and a file name.
 */
#include "plugins/editor/plugin_editor.h"

#include <fmt/format.h>

#include <system_error>

#include "logs/logger.h"
#include "plugins/editor/plugin_file_name.h"

namespace vantrel::plugins {
namespace fs = std::filesystem;

std::string plugin_form_error_text(const std::string& title) {
  return title + " : This plugin's form has errors and cannot be saved. See 'errors' attribute for details.";
}

namespace {

// The text between the first two single quotes, or "" without such a pair: "needs 'title' here"
// gives "title".
std::string first_quoted(const std::string& message) {
  size_t open = message.find('\'');
  if (open == std::string::npos) return "";
  size_t close = message.find('\'', open + 1);
  if (close == std::string::npos) return "";
  return message.substr(open + 1, close - open - 1);
}

}  // namespace

FormError schema_error(const SchemaViolation& violation, logs::Logger& log) {
  std::string name = violation.path.empty() ? "" : violation.path.back();
  if (name.empty() || name == "0") name = first_quoted(violation.message);
  if (name.empty()) log.error("schema error without a field name", {{"message", violation.message}});
  FormError error{violation.keyword, name, fmt::format("{}: {}", name, violation.message), std::nullopt, std::nullopt};
  log.error(error.description, {{"error_type", error.type}, {"name", error.name}});
  return error;
}

PluginEditor::PluginEditor(fs::path plugins_dir, const PluginSchema& schema, logs::Logger& log)
    : plugins_dir_(std::move(plugins_dir)), schema_(schema), log_(log) {}

SaveOutcome PluginEditor::format_and_save(Json form, const FormSite& site) const {
  SaveOutcome outcome;
  // Read before the form is moved away below. value() throws on anything but an object, hence the
  // test.
  const std::string title = form.is_object() ? platform::text_of(form.value("title", Json())) : "";
  FormattedPlugin formatted = format_plugin_form(std::move(form), site, log_);
  outcome.errors = std::move(formatted.errors);
  if (formatted.failure) {
    outcome.failure = *formatted.failure;
    return outcome;
  }
  // Checked even when formatting found errors, so the user sees both kinds in one answer.
  auto violations = schema_.violations(formatted.definition);
  // violations() puts the deepest path first, so this one error is the most specific of them.
  if (!violations.empty()) outcome.errors.push_back(schema_error(violations.front(), log_));
  if (!outcome.errors.empty()) {
    outcome.failure = plugin_form_error_text(title);
    return outcome;
  }
  if (auto error = save_file(formatted.base_name, formatted.definition, outcome.file)) {
    outcome.failure = *error;
    return outcome;
  }
  outcome.saved = true;
  return outcome;
}

std::optional<std::string> PluginEditor::save_file(const std::string& base_name, const Json& definition,
                                                   fs::path& file) const {
  // Set before writing, so the outcome names the target even when the write fails.
  file = plugins_dir_ / (base_name + ".json");
  // With an error code exists() does not throw; a failed check only costs the warning.
  std::error_code ec;
  if (fs::exists(file, ec))
    log_.warning(fmt::format("File '{}' will be overwritten.", file.string()), {{"file", file.string()}});
  try {
    platform::write_json_file(file, definition);
  } catch (const platform::JsonFileError& e) {
    return std::string("Could not save the plugin file: ") + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> delete_plugin_file(const fs::path& plugins_dir, const std::string& filename,
                                              logs::Logger& log) {
  if (!is_plain_plugin_file_name(filename)) return std::string(kPlainFileNameRule);
  const fs::path file = plugins_dir / filename;
  std::error_code ec;
  // A directory of that name is refused too, not just a missing file.
  if (!fs::is_regular_file(file, ec))
    return fmt::format("Could not delete file: filename '{}' does not exist!", file.string());
  if (!fs::remove(file, ec) || ec) return fmt::format("Could not delete file '{}': {}", file.string(), ec.message());
  log.info("plugin file deleted", {{"file", file.string()}});
  return std::nullopt;
}

}  // namespace vantrel::plugins
