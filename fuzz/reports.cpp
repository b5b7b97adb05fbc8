// The site's usage and queue reports.
#include "fuzz_support.h"
#include "launcher/report_parsers.h"

// Runs one text through the report readers, the queue reader with both layout flags off and then
// on; the results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::launcher;
  const std::string text = vantrel::fuzz::as_text(data, size);
  parse_show_usage(text, "abc123");
  parse_show_queues(text, QueueReportLayout{false, false});
  parse_show_queues(text, QueueReportLayout{true, true});
  strip_ansi_escapes(text);
  return 0;
}
