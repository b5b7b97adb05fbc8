#include "smartq/queue_stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/text.h"
#include "smartq/csv_table.h"

namespace vantrel::smartq {

namespace {

std::optional<double> finite_number(const std::string& field) {
  std::string text = platform::trim(field);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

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
