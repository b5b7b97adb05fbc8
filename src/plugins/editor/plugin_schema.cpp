/*
 * Checks plugin definitions against a JSON Schema with valijson and reports what failed in the
 * editor's terms. The constructor parses the schema file once into parsed_, and each call to
 * violations() validates one definition against it. The library's messages are then turned into
 * keywords by keyword_of and its contexts into plain paths by path_of. The result is ordered from
 * the deepest path up, which format_and_save depends on when it shows only the first.
 */
#include "plugins/editor/plugin_schema.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace vantrel::plugins {
namespace {

// valijson words its errors but does not name the keyword; the editor
// shows the keyword as the error's type. Longer prefixes come first.
constexpr std::pair<std::string_view, std::string_view> kKeywordByMessage[] = {
    {"Missing required property", "required"},
    {"Value type not permitted by 'type'", "type"},
    {"Failed to match against any enum values", "enum"},
    {"Failed to match expected value set by 'const'", "const"},
    {"Failed to match regex specified by 'pattern'", "pattern"},
    {"Expected number greater than or equal to", "minimum"},
    {"Expected number greater than", "exclusiveMinimum"},
    {"Expected number less than or equal to", "maximum"},
    {"Expected number less than", "exclusiveMaximum"},
    {"String should be no fewer than", "minLength"},
    {"String should be no more than", "maxLength"},
    {"Failed to validate against exactly one child schema", "oneOf"},
    {"Failed to validate against any child schemas allowed by oneOf", "oneOf"},
    {"Failed to validate against any schemas allowed by anyOf", "anyOf"},
    {"Failed to validate against child schema", "allOf"},
    {"Target should not validate against schema specified in 'not'", "not"},
    {"Failed to validate against a conditional schema", "if"},
    {"Failed to validate against additional properties", "additionalProperties"},
    {"Object contains a property that could not be validated", "additionalProperties"},
    {"Failed to validate against schema associated with property name", "properties"},
    {"Failed to validate item", "items"},
};

// The first matching prefix wins: "Expected number greater than or equal to" gives "minimum", and
// would give "exclusiveMinimum" if the shorter prefix stood before it. A message that matches none
// gives "schema".
std::string keyword_of(const std::string& message) {
  for (const auto& [prefix, keyword] : kKeywordByMessage)
    if (message.starts_with(prefix)) return std::string(keyword);
  return "schema";
}

// valijson writes the path as "<root>", "[applications]", "[0]", ...
std::vector<std::string> path_of(const std::vector<std::string>& context) {
  // "<root>", "[applications]", "[0]" becomes "applications", "0"; an error at the top has an
  // empty path. The size test also keeps front() and back() off an empty part.
  std::vector<std::string> path;
  for (const auto& part : context) {
    if (part == "<root>") continue;
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']')
      path.push_back(part.substr(1, part.size() - 2));
    else
      path.push_back(part);
  }
  return path;
}

}  // namespace

std::filesystem::path plugin_schema_file(const std::filesystem::path& base_path) {
  return base_path / "tests" / "plugin-schema.json";
}

struct PluginSchema::Parsed {
  valijson::Schema schema;
};

PluginSchema::PluginSchema(const std::filesystem::path& schema_file) : parsed_(std::make_unique<Parsed>()) {
  // valijson reads the plain nlohmann type; key order does not matter here.
  const nlohmann::json document = nlohmann::json::parse(platform::read_json_file(schema_file).dump());
  // Only the schema's own parsing is wrapped; an exception from reading the file above passes
  // through unchanged.
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(document);
    parser.populateSchema(adapter, parsed_->schema);
  } catch (const std::exception& e) {
    throw std::runtime_error(schema_file.string() + " is not a usable JSON Schema: " + e.what());
  }
}

// Defaulted here, where Parsed is a complete type, because the unique_ptr must be able to delete
// it.
PluginSchema::~PluginSchema() = default;

std::vector<SchemaViolation> PluginSchema::violations(const Json& definition) const {
  // Kept in a named variable because the adapter refers to the document instead of copying it, so
  // it has to live until validation ends.
  const nlohmann::json target_json = nlohmann::json::parse(definition.dump());
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(target_json);
  std::vector<SchemaViolation> found;
  if (validator.validate(parsed_->schema, target, &results)) return found;
  valijson::ValidationResults::Error error;
  while (results.popError(error))
    found.push_back({keyword_of(error.description), path_of(error.context), error.description});
  // An empty result means the definition is valid, so a failure without messages still needs one
  // entry.
  if (found.empty()) found.push_back({"schema", {}, "The definition does not match the plugin schema."});
  // A path of applications, myapp, port (three parts) comes before plain applications (one). Being
  // stable, the sort leaves violations of equal depth in the order valijson gave them.
  std::stable_sort(found.begin(), found.end(),
                   [](const SchemaViolation& a, const SchemaViolation& b) { return a.path.size() > b.path.size(); });
  return found;
}

}  // namespace vantrel::plugins
