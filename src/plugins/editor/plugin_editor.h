#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"
#include "plugins/editor/form_error.h"
#include "plugins/editor/plugin_form.h"
#include "plugins/editor/plugin_schema.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::plugins {

// The outcome of saving a form.
struct SaveOutcome {
  bool saved = false;
  std::filesystem::path file;      // where it was (or would have been) written
  std::vector<FormError> errors;   // why it was not saved, field by field
  std::string failure;             // why it was not saved, when no field is to blame
};

// The message of a form that has errors, as "{title} : {message}".
std::string plugin_form_error_text(const std::string& title);

// The schema's complaint as the form shows it: named after the last key of
// the path, or after the property quoted in the message when the path ends
// at the top or at a list's first element.
FormError schema_error(const SchemaViolation& violation, logs::Logger& log);

// Writes plugin forms into the user's plugins folder. Nothing is written when any error is found. Safe for
// concurrent use (each call reads and writes whole files atomically).
class PluginEditor {
 public:
  PluginEditor(std::filesystem::path plugins_dir, const PluginSchema& schema, logs::Logger& log);

  // Formats, checks (names, ports, uniqueness, then the schema) and saves.
  SaveOutcome format_and_save(Json form, const FormSite& site) const;

 private:
  std::optional<std::string> save_file(const std::string& base_name, const Json& definition,
                                       std::filesystem::path& file) const;

  const std::filesystem::path plugins_dir_;  // Constant after construction
  const PluginSchema& schema_;
  logs::Logger& log_;
};

// Deletes "<plugins_dir>/<filename>"; the error text when the name is not
// a plain file name or there is no such file.
std::optional<std::string> delete_plugin_file(const std::filesystem::path& plugins_dir, const std::string& filename,
                                              logs::Logger& log);

}  // namespace vantrel::plugins
