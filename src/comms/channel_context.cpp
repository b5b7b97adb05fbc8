/*
 * Reads the channel's time limit and connection persistence from the loaded settings, accepting
 * numbers or text and falling back to defaults.
 */
#include "comms/channel_context.h"

#include <cstdlib>

namespace vantrel::comms {

namespace {

std::optional<double> number_setting(const Json& settings, const char* key) {
  // These checks must come first: operator[] on a const Json requires the key to exist.
  if (!settings.is_object() || !settings.contains(key)) return std::nullopt;
  const Json& value = settings[key];
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    double number = std::strtod(text.c_str(), &end);
    // strtod stops at the first character that does not fit, so "45s" gives 45; text without a
    // leading number falls through to the default.
    if (end != text.c_str()) return number;
  }
  return std::nullopt;
}

}  // namespace

double ChannelContext::time_limit_s() const {
  return number_setting(user_data, "timeout_frequency").value_or(45.0);
}

std::string ChannelContext::control_persist() const {
  if (user_data.is_object() && user_data.contains("control_persist")) {
    const Json& value = user_data["control_persist"];
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  return "30";
}

}  // namespace vantrel::comms
