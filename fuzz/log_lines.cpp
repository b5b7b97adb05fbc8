// Uploaded and reloaded log files, line by line, and the access lines the
// stream shows.
#include "fuzz_support.h"
#include "logs/record.h"
#include "logs/stream_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  for (const auto& line : fuzz::split_on(text, '\n')) {
    auto parsed = logs::parse_log_line(line);
    if (parsed.stream) logs::to_json_text(*parsed.stream);
    logs::parse_access_line(line);
  }
  logs::strip_terminal_escapes(text);
  return 0;
}
