#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"
#include "plugins/editor/form_error.h"
#include "plugins/editor/node_types.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::plugins {

// What turning a form into a definition needs to know about the site.
struct FormSite {
  const NodeTypeMap& node_types;  // system or group -> node types
  const Json& groups;             // group name -> member systems
};

// A plugin form turned into the definition it describes.
struct FormattedPlugin {
  Json definition = Json::object();  // valid only when `failure` is empty
  std::string base_name;             // the file's group key; "" when refused
  std::vector<FormError> errors;     // naming, uniqueness and port errors
  // Set when the form is not shaped as the editor sends it (a list where
  // text belongs, ...): the conversion stopped there.
  std::optional<std::string> failure;
};

// Turns the editor's form into a plugin definition: the description's lines
// become a list, "availableOn" becomes "available-on" texts, applications
// and parameters are keyed by name, port texts become numbers and null
// values are dropped. Every naming, uniqueness and port fault is collected
// rather than stopping at the first. Never throws for any JSON value.
FormattedPlugin format_plugin_form(Json form, const FormSite& site, logs::Logger& log);

}  // namespace vantrel::plugins
