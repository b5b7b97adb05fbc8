/*
 * Builds the JSON the editor gets for form errors; a position that is not set is left out rather
 * than written as null, and no errors give an empty list.
 */
#include "plugins/editor/form_error.h"

namespace vantrel::plugins {

Json FormError::to_json() const {
  Json error = {{"type", type}, {"name", name}, {"description", description}};
  if (app_index) error["app_index"] = *app_index;
  if (param_index) error["param_index"] = *param_index;
  return error;
}

Json to_json(const std::vector<FormError>& errors) {
  Json list = Json::array();
  for (const auto& error : errors) list.push_back(error.to_json());
  return list;
}

}  // namespace vantrel::plugins
