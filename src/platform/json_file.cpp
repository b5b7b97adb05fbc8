/*
 * Reads and writes JSON with a bound on nesting. Text is scanned for depth before the parser sees
 * it, and a failed scan or a parse exception comes back as a discarded value with a message.
 * Reading a file turns that message into a JsonFileError that names the path.
 */
#include "platform/json_file.h"

#include <fmt/format.h>

#include "platform/files.h"

namespace vantrel::platform {

bool nests_deeper_than(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string and a bracket
      // after it is not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above 0: a stray closer would wrap the unsigned count.
      --depth;
    }
  }
  return false;
}

std::string too_deep_message(size_t max_depth) {
  return fmt::format("JSON nested deeper than {} levels", max_depth);
}

ParsedJson parse_json(std::string_view text, size_t max_depth) {
  // Up to its first fault the parser nests exactly as the scan counts, so
  // text that passes the scan never nests deeper once parsed.
  if (nests_deeper_than(text, max_depth)) return {Json(Json::value_t::discarded), too_deep_message(max_depth)};
  try {
    return {Json::parse(text), ""};
  } catch (const Json::exception& e) {
    return {Json(Json::value_t::discarded), e.what()};
  }
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

Json read_json_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) throw JsonFileError(fmt::format("{}: cannot be read", path.string()));
  ParsedJson parsed = parse_json(*text);
  if (!parsed.ok()) throw JsonFileError(fmt::format("{}: not valid JSON ({})", path.string(), parsed.error));
  // A member of a local is not moved implicitly; a plain return would copy the tree.
  return std::move(parsed.value);
}

void write_json_file(const std::filesystem::path& path, const Json& value, bool ascii_only) {
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  std::string text = value.dump(1, ' ', ascii_only, Json::error_handler_t::replace);
  if (auto error = platform::write_file_atomically(path, text)) throw JsonFileError(*error);
}

}  // namespace vantrel::platform
