/*
 * Reduces the statistics CSV to system, queue and average wait. Problems with the table or its
 * header end in an error, while a bad row is merely left out.
 */
#include "smartq/queue_stats.h"

#include <algorithm>

#include "platform/text.h"
#include "smartq/csv_table.h"

namespace vantrel::smartq {

QueueStatsParse parse_queue_stats(std::string_view text) {
  QueueStatsParse result;
  CsvTable table = parse_csv(text);
  if (table.error) {
    result.error = table.error;
    return result;
  }
  auto system = table.column("System"), queue = table.column("Queue"), avg = table.column("Avg");
  if (!system || !queue || !avg) {
    result.error = "the header lacks one of System, Queue and Avg";
    return result;
  }
  // One more than the rightmost column used: with positions 0, 2 and 5 a row needs 6 cells, which
  // keeps the indexing below within the row.
  const size_t needed = std::max({*system, *queue, *avg}) + 1;
  for (const auto& row : table.rows) {
    if (row.size() < needed || row[*queue].empty()) continue;
    auto value = finite_number(row[*avg]);
    if (!value) continue;
    result.rows.push_back({row[*system], row[*queue], *value});
  }
  return result;
}

}  // namespace vantrel::smartq
