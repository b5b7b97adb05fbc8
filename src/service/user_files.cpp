/*
 * Reads and writes user files for request handlers, turning a failed write into a logged error and
 * a 500 answer. Both write functions leave res untouched on success, so the caller answers then,
 * and must not answer again after false.
 */
#include "service/user_files.h"

#include <fmt/format.h>

#include "logs/logger.h"
#include "platform/files.h"
#include "service/http_helpers.h"

namespace vantrel::service {
namespace {

void answer_save_failure(httplib::Response& res, const std::filesystem::path& file, const std::string& error,
                         logs::Logger& log) {
  log.error("file not saved", Json{{"file", file.string()}, {"reason", error}});
  send_json(res, Json(fmt::format("Could not save {}: {}. Nothing was changed.", file.filename().string(), error)),
            500);
}

}  // namespace

Json read_object_file(const std::filesystem::path& file, bool missing_is_empty) {
  std::error_code ec;
  if (missing_is_empty && !std::filesystem::exists(file, ec)) return Json::object();
  Json value = platform::read_json_file(file);
  // Valid JSON such as [] or 3 still fails here, so callers can look up keys directly.
  if (!value.is_object()) throw platform::JsonFileError(file.string() + ": not a JSON object");
  return value;
}

bool save_or_answer_failure(httplib::Response& res, const std::filesystem::path& file, const Json& value,
                            logs::Logger& log) {
  // Only JsonFileError becomes an answer; other exceptions go on to the caller.
  try {
    platform::write_json_file(file, value);
    return true;
  } catch (const platform::JsonFileError& e) {
    answer_save_failure(res, file, e.what(), log);
    return false;
  }
}

bool write_text_or_answer_failure(httplib::Response& res, const std::filesystem::path& file,
                                  const std::string& content, logs::Logger& log) {
  // A set optional means failure and holds the reason; 0600 lets only the owner read and write.
  if (auto error = platform::write_file_atomically(file, content, 0600)) {
    answer_save_failure(res, file, *error, log);
    return false;
  }
  return true;
}

}  // namespace vantrel::service
