#pragma once
#include <string>

#include "platform/json_file.h"

namespace vantrel::launcher {

// The text under `key`; "" when it is missing or not a text.
inline std::string string_at(const platform::Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The value under `key` as text (numbers written out, null as ""); "" when
// it is missing.
inline std::string text_at(const platform::Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? platform::text_of(object[key]) : "";
}

}  // namespace vantrel::launcher
