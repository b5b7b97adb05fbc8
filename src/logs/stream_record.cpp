/*
 * Reshapes log records, live or read back from a file, into the small JSON objects the live stream
 * shows. parse_log_line() chooses the path for a file line: a JSON object goes to parse_log(), a
 * JSON string to parse_access_line(). Both give times in LOG_DATETIME_FORMAT_STR and return
 * nothing for what cannot be shown.
 */
#include "logs/stream_record.h"

#include <re2/re2.h>

#include <ctime>
#include <set>

#include "platform/json_file.h"
#include "platform/text.h"

namespace vantrel::logs {
namespace {

// These keys are copied as they are; parse_log() folds each other key into the event text.
const std::set<std::string> kStreamFields = {"event", "level", "timestamp", "logger", "tunnel"};

std::string local_time_text(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, LOG_DATETIME_FORMAT_STR, &local);
  return text;
}

// A field value as the stream shows it inside the item list.
std::string value_text(const Json& value) {
  // Strings are shown bare, since to_json_text() would put them in quotes. The spellings below
  // hold for top-level values only: inside an array, true and null stay as JSON writes them.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return to_json_text(value);
}

std::string item_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ", ";
    text += "'" + platform::replace_all(items[i], "\n", "\\n") + "'";
  }
  return text + "]";
}

// An array event becomes one line, its parts joined by spaces: ["a", "b"] gives "a b".
std::string event_text(const Json& event) {
  if (!event.is_array()) return value_text(event);
  std::string joined;
  for (const auto& line : event) {
    if (!joined.empty()) joined += ' ';
    joined += value_text(line);
  }
  return joined;
}

// Access logs write day/month-abbreviation/year; other common forms too.
// The text is local time already and the stream shows local time, so the
// fields are only rearranged: a round trip through mktime would also make
// the C library look at the time zone file again for every line.
std::optional<std::string> local_time_in_stream_form(const std::string& text) {
  static const char* kFormats[] = {"%d/%b/%Y %H:%M:%S", "%d/%b/%Y:%H:%M:%S",
                                   "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"};
  for (const char* format : kFormats) {
    // Fresh for each format, because a failed attempt may have filled some fields already.
    std::tm tm{};
    // The first format that fits wins, and text after it is ignored: "14/Dec/2026:17:27:50 +0100"
    // fits the second one and its offset is dropped.
    if (!strptime(text.c_str(), format, &tm)) continue;
    char shown[32];
    std::strftime(shown, sizeof shown, LOG_DATETIME_FORMAT_STR, &tm);
    return std::string(shown);
  }
  return std::nullopt;
}

// The fields the stream record keeps must have the types the page reads.
bool has_stream_types(const Json& record) {
  // The event itself may have any type, as event_text() can show them all.
  auto text_or_absent = [&](const char* key) { return !record.contains(key) || record[key].is_string(); };
  return record.contains("event") && record.contains("timestamp") && record["timestamp"].is_string() &&
         text_or_absent("level") && text_or_absent("logger") &&
         (!record.contains("tunnel") || record["tunnel"].is_boolean());
}

}  // namespace

std::optional<std::string> iso_utc_to_local(const std::string& iso) {
  std::tm tm{};
  const char* end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would take them for local time. The fraction and
  // the "Z" after the seconds were left unread.
  return local_time_text(timegm(&tm));
}

std::optional<Json> parse_log(const Json& record) {
  // This check must come first: the record is const, and reading a missing key with [] is not
  // allowed there.
  if (!record.is_object() || !has_stream_types(record)) return std::nullopt;
  Json stream = Json::object();
  std::vector<std::string> items;
  for (const auto& [key, value] : record.items()) {
    if (kStreamFields.count(key)) stream[key] = value;
    else items.push_back(key + ": " + value_text(value));
  }
  auto local = iso_utc_to_local(record["timestamp"].get<std::string>());
  if (!local) return std::nullopt;
  // Replaces the UTC text that the loop copied.
  stream["timestamp"] = *local;
  std::string event = event_text(record["event"]);
  if (!items.empty()) event += ": " + item_list(items);
  // The prefix goes on last: "Started" with a port of 22 and a true tunnel gives "TUNNEL: Started:
  // ['port: 22']".
  if (record.contains("tunnel") && record["tunnel"].get<bool>()) event = "TUNNEL: " + event;
  stream["event"] = event;
  return stream;
}

std::string strip_terminal_escapes(const std::string& text) {
  // The first alternative leaves out "[", so that a sequence such as ESC "[31m" is matched whole
  // by the second one and not cut after two characters.
  static const RE2 kEscape("\x1b(?:[@-Z\\\\-_]|\\[[0-?]*[ -/]*[@-~])");
  std::string clean = text;
  RE2::GlobalReplace(&clean, kEscape, "");
  return clean;
}

std::optional<Json> parse_access_line(const std::string& text) {
  static const RE2 kAccessLine(".*\\[(.*)\\]\\s+\"(.*)\"\\s+(\\d{3})");
  if (text.find("127.0.0.1") == std::string::npos) return std::nullopt;
  std::string when, request, status;
  if (!RE2::PartialMatch(text, kAccessLine, &when, &request, &status)) return std::nullopt;
  auto time = local_time_in_stream_form(when);
  if (!time) return std::nullopt;
  Json stream = Json::object();
  stream["event"] = strip_terminal_escapes(request) + " " + status;
  // Only 200 counts as info; a 304 is shown as an error just like a 404.
  stream["level"] = status == "200" ? "info" : "error";
  stream["timestamp"] = *time;
  stream["logger"] = "run";
  return stream;
}


LogLine parse_log_line(std::string_view line) {
  auto parsed = platform::parse_json(line);
  if (!parsed.ok()) return {std::nullopt, true};
  // Access text that is not shown gives nothing but is not unreadable, whereas an object that
  // parse_log() refuses is.
  if (parsed.value.is_string()) return {parse_access_line(parsed.value.get<std::string>()), false};
  if (!parsed.value.is_object()) return {std::nullopt, false};
  auto stream = parse_log(parsed.value);
  return {stream, !stream};
}

}  // namespace vantrel::logs
