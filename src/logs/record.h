#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vantrel::logs {

using Json = nlohmann::ordered_json;

// One log record: its fields in the order they were added ("event",
// "level", "logger", "timestamp" and the caller's own). A foreign record
// comes from a component's plain text logging (the HTTP access log); its
// "event" is that text.
struct Record {
  Json fields;
  bool foreign = false;
  // What the live stream shows, when whoever logged it made that already;
  // null when the stream shows nothing of it.
  std::optional<Json> stream;
};

// JSON text that never throws on bad UTF-8: undecodable bytes are replaced.
std::string to_json_text(const Json& value);

// The record as one JSON line with its keys sorted (the log file form).
std::string to_sorted_json_line(const Json& record);

// Now in UTC, ISO 8601 with microseconds and a trailing "Z".
std::string utc_timestamp_now();

}  // namespace vantrel::logs
