/*
 * Writes JSON values as text for the logs and makes the timestamp of a record.
 */
#include "logs/record.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "logs/safe_text.h"

namespace vantrel::logs {
namespace {

// nlohmann::json keeps object keys in a sorted map, so copying an ordered value into one sorts the
// keys at every depth, while arrays keep their order.
nlohmann::json sorted_copy(const Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) out[k] = sorted_copy(v);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(sorted_copy(v));
    return out;
  }
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    // Null lands here, as does binary, which therefore becomes null.
    default: return nullptr;
  }
}

}  // namespace

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_sorted_json_line(const Json& record) {
  return escape_json_controls(
      sorted_copy(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string utc_timestamp_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Only the part below one second, padded to six digits on output: 42 microseconds become
  // ".000042".
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::time_t seconds = system_clock::to_time_t(now);
  std::tm utc{};
  // The _r form fills our own struct; gmtime shares one between threads.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:06d}Z", text, micros);
}

}  // namespace vantrel::logs
