#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::plugins {

using platform::Json;

// One complaint about a plugin form, shown by the editor next to the field
// it names. `type` is "required", "unique", "Number", "filename" or the
// schema keyword that failed; the positions point into the form's lists.
struct FormError {
  std::string type;
  std::string name;
  std::string description;
  std::optional<size_t> app_index;
  std::optional<size_t> param_index;

  Json to_json() const;
  bool operator==(const FormError&) const = default;
};

Json to_json(const std::vector<FormError>& errors);

}  // namespace vantrel::plugins
