#pragma once
#include <httplib.h>

#include <filesystem>
#include <string>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::service {

using platform::Json;

// The JSON object a settings, forms or catalogue file holds. A missing
// file reads as an empty object when `missing_is_empty`; otherwise, and
// for a file that is not a JSON object, throws platform::JsonFileError.
Json read_object_file(const std::filesystem::path& file, bool missing_is_empty = false);

// Writes the file whole and atomically. When that fails (a full disk, a
// folder that cannot be written) the old file stays as it was, the failure
// is logged and answered with status 500 and a message naming the file;
// returns false then.
bool save_or_answer_failure(httplib::Response& res, const std::filesystem::path& file, const Json& value,
                            logs::Logger& log);

// Text the same way a failed save is: logged, status 500, the message.
bool write_text_or_answer_failure(httplib::Response& res, const std::filesystem::path& file,
                                  const std::string& content, logs::Logger& log);

}  // namespace vantrel::service
