#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "logs/record.h"

namespace vantrel::logs {

// Local time format of the live stream.
inline constexpr const char* LOG_DATETIME_FORMAT_STR = "%Y-%m-%d %H:%M:%S";

// Turns a log record into what the browser's live stream shows: "event",
// "level", "timestamp" (local time), "logger" and "tunnel" when present.
// Other fields are folded into the event text as ": ['key: value', ...]".
// Nothing when the record cannot be shown: no event, a timestamp that is
// not ISO text, a "level" or "logger" that is not text, a "tunnel" that is
// not a boolean.
std::optional<Json> parse_log(const Json& record);

// One line of a log file read back for the stream (a reload or an upload).
struct LogLine {
  std::optional<Json> stream;  // what the stream shows, if anything
  bool unreadable = false;     // not JSON, nested too deep, or a record parse_log refuses
};
LogLine parse_log_line(std::string_view line);

// The same for a foreign record's text: only HTTP access lines from the
// loopback interface ("... [time] "request" status") are shown.
std::optional<Json> parse_access_line(const std::string& text);

// Removes ECMA-48 escape and control sequences.
std::string strip_terminal_escapes(const std::string& text);

// "2026-12-14T17:27:50.123456Z" as local time in the stream format.
std::optional<std::string> iso_utc_to_local(const std::string& iso);

}  // namespace vantrel::logs
