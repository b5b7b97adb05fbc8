/*
 * Loads one JSON object of deployment settings and hands out its entries by key, answering a
 * missing key with an empty string or a JSON null instead of an exception.
 */
#include "host/deployment.h"

#include <cstdlib>

namespace vantrel::host {

using platform::Json;
using platform::JsonFileError;
using platform::read_json_file;

Deployment Deployment::load(const std::filesystem::path& packaged_file) {
  const char* override_file = std::getenv("VANTREL_DEPLOYMENT_FILE");
  // An empty variable counts as unset and leaves the packaged file in use.
  std::filesystem::path file = override_file && *override_file ? override_file : packaged_file;
  Json values = read_json_file(file);
  if (!values.is_object()) throw JsonFileError(file.string() + ": must hold one JSON object");
  return Deployment(std::move(values));
}

std::string Deployment::text(const std::string& key) const {
  // A number gives "" just as a missing key does; value() returns the number itself.
  auto it = values_.find(key);
  return it != values_.end() && it->is_string() ? it->get<std::string>() : "";
}

Json Deployment::value(const std::string& key) const {
  auto it = values_.find(key);
  return it != values_.end() ? *it : Json(nullptr);
}

}  // namespace vantrel::host
