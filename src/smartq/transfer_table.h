#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::smartq {

// The packaged table of transfer figures between systems: destinations
// across, sources down; a lower figure is a better source, and 0 or an
// empty cell means no figure.
struct TransferTable {
  std::vector<std::string> destinations;
  std::vector<std::string> sources;
  // figures[source][destination]; nothing where there is no figure.
  std::vector<std::vector<std::optional<double>>> figures;
  std::optional<std::string> error;
};

// Never throws. A cell that is neither empty nor a number is an error, as
// is a row with more cells than the header.
TransferTable parse_transfer_table(std::string_view text);

struct BestSource {
  std::optional<std::string> system;
  std::optional<std::string> error;  // why there is none
};

// The source with the lowest figure for `target` (the topmost on a tie),
// among the rows left once every header system missing from a non-empty
// `limits` is removed.
BestSource best_source(const TransferTable& table, const std::string& target,
                       const std::vector<std::string>& limits);

}  // namespace vantrel::smartq
