#pragma once
#include <filesystem>
#include <string>

#include "platform/json_file.h"

namespace vantrel::host {

using platform::Json;
using platform::JsonFileError;

// Settings that a deployment fixes for its users: the Kerberos realm, the
// analytics service, the built-in host table, site markers. One JSON
// object whose keys are the constants' names. Constant after loading.
class Deployment {
 public:
  Deployment() = default;
  explicit Deployment(Json values) : values_(std::move(values)) {}

  // resources/deployment.json, or the file named by VANTREL_DEPLOYMENT_FILE.
  // Throws JsonFileError when the file is missing or not a JSON object.
  static Deployment load(const std::filesystem::path& packaged_file);

  std::string text(const std::string& key) const;
  Json value(const std::string& key) const;
  const Json& values() const { return values_; }

 private:
  Json values_ = Json::object();
};

}  // namespace vantrel::host
