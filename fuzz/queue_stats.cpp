// The analytics service's queue statistics CSV.
#include "fuzz_support.h"
#include "smartq/csv_table.h"
#include "smartq/queue_stats.h"

#include <cmath>

// Runs the plain CSV reader just to see it return, then judges each row of the statistics reader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::smartq;
  const std::string text = vantrel::fuzz::as_text(data, size);
  parse_csv(text);
  QueueStatsParse parsed = parse_queue_stats(text);
  // isfinite refuses NaN as well as infinity, both of which C's number parsing accepts as text.
  for (const auto& row : parsed.rows)
    if (row.queue.empty() || !std::isfinite(row.avg)) vantrel::fuzz::property_broken("a row without queue or average");
  return 0;
}
