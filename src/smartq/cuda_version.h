#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::smartq {

// A CUDA version "major.minor", compared by number per component (10.2
// before 11.0 before 11.10).
struct CudaVersion {
  long major = 0;
  long minor = 0;
  auto operator<=>(const CudaVersion&) const = default;
};

// Nothing unless the text is exactly digits "." digits.
std::optional<CudaVersion> parse_cuda_version(std::string_view text);

// Why `text` is no CUDA version, for a filter that cannot compare and so
// fails rather than guesses.
std::string not_a_cuda_version(std::string_view text);

// Distinct versions in version order; texts that are not versions follow,
// in character-code order.
std::vector<std::string> sorted_cuda_versions(std::vector<std::string> versions);

}  // namespace vantrel::smartq
