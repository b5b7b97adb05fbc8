// The packaged transfer timing table and the speed test's JSON.
#include "fuzz_support.h"
#include "smartq/transfer_table.h"
#include "smartq/transfer_timing.h"

// Reads the input as a timing table and, if that gives no error, asks for the best source of each
// destination; the same input then serves as speed test output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::smartq;
  const std::string text = vantrel::fuzz::as_text(data, size);
  TransferTable table = parse_transfer_table(text);
  if (!table.error) {
    if (table.figures.size() != table.sources.size()) vantrel::fuzz::property_broken("rows and figures differ");
    for (const auto& target : table.destinations) {
      best_source(table, target, {});
      // Inside this loop destinations has an element, so front() is valid.
      best_source(table, target, {table.destinations.front()});
    }
  }
  parse_speed_test_output(text, text, 0);
  return 0;
}
