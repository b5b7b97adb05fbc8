/*
 * Parses the CSV table of transfer figures and picks the best source for a destination. After an
 * error the table may hold the rows read so far, so callers check `error` before using it.
 */
#include "smartq/transfer_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/text.h"
#include "smartq/csv_table.h"

namespace vantrel::smartq {

namespace {

// Nothing for "no figure"; an error text for a cell that is not a number.
std::optional<std::optional<double>> figure_of(const std::string& cell) {
  if (platform::trim(cell).empty()) return std::optional<double>();
  auto value = finite_number(cell);
  if (!value) return std::nullopt;
  // Kept as a value, zero would beat every positive figure in best_source.
  if (*value == 0) return std::optional<double>();
  return value;
}

}  // namespace

TransferTable parse_transfer_table(std::string_view text) {
  TransferTable table;
  CsvTable csv = parse_csv(text);
  if (csv.error) {
    table.error = csv.error;
    return table;
  }
  if (csv.header.empty()) {
    table.error = "the header row is empty";
    return table;
  }
  // The first header cell stands above the source names; the check above makes skipping it valid.
  table.destinations.assign(csv.header.begin() + 1, csv.header.end());
  for (const auto& row : csv.rows) {
    if (row.size() > csv.header.size()) {
      table.error = "row '" + row[0] + "' has more cells than the header";
      return table;
    }
    // Sized from the header, so a short row leaves its last destinations without a figure.
    std::vector<std::optional<double>> figures(table.destinations.size());
    for (size_t i = 1; i < row.size(); ++i) {
      auto figure = figure_of(row[i]);
      if (!figure) {
        table.error = "row '" + row[0] + "' holds '" + row[i] + "', which is not a number";
        return table;
      }
      figures[i - 1] = *figure;
    }
    table.sources.push_back(row[0]);
    table.figures.push_back(std::move(figures));
  }
  return table;
}

BestSource best_source(const TransferTable& table, const std::string& target,
                       const std::vector<std::string>& limits) {
  std::vector<bool> candidate(table.sources.size(), true);
  if (!limits.empty()) {
    // With destinations A, B, C and limits A, B, row C is dropped. Limits absent from the header
    // have no effect, and sources absent from the header stay candidates.
    for (const std::string& name : table.destinations) {
      if (std::find(limits.begin(), limits.end(), name) != limits.end()) continue;
      auto row = std::find(table.sources.begin(), table.sources.end(), name);
      if (row == table.sources.end()) return {std::nullopt, "'" + name + "' has no row to drop"};
      candidate[row - table.sources.begin()] = false;
    }
  }
  auto column = std::find(table.destinations.begin(), table.destinations.end(), target);
  if (column == table.destinations.end()) return {std::nullopt, "'" + target + "' is not a destination of the table"};
  const size_t c = column - table.destinations.begin();
  std::optional<size_t> best;
  for (size_t r = 0; r < table.sources.size(); ++r) {
    const auto& figure = table.figures[r][c];
    if (!candidate[r] || !figure) continue;
    // The strict comparison keeps the topmost row on a tie.
    if (!best || *figure < *table.figures[*best][c]) best = r;
  }
  if (!best) return {std::nullopt, "no source has a figure for '" + target + "'"};
  return {table.sources[*best], std::nullopt};
}

}  // namespace vantrel::smartq
