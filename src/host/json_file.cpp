/*
 * Moves JSON between files and memory through the platform file functions, and turns a failed
 * read, a parse error or a failed write into JsonFileError.
 */
#include "host/json_file.h"

#include <fmt/format.h>

#include "platform/files.h"

namespace vantrel::host {

Json read_json_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) throw JsonFileError(fmt::format("{}: cannot be read", path.string()));
  try {
    return Json::parse(*text);
  } catch (const Json::parse_error& e) {
    throw JsonFileError(fmt::format("{}: not valid JSON ({})", path.string(), e.what()));
  }
}

void write_json_file(const std::filesystem::path& path, const Json& value, bool ascii_only) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would make dump throw.
  std::string text = value.dump(1, ' ', ascii_only, Json::error_handler_t::replace);
  if (auto error = platform::write_file_atomically(path, text)) throw JsonFileError(*error);
}

}  // namespace vantrel::host
