/*
 * Turns "major.minor" texts into pairs of numbers and sorts lists of such texts. Both parts go
 * through digits, so one bad part makes the whole text no version.
 */
#include "smartq/cuda_version.h"

#include <algorithm>
#include <charconv>

namespace vantrel::smartq {

namespace {

std::optional<long> digits(std::string_view text) {
  // Nine digits fit a long even where it has 32 bits: 999999999 is below 2147483647.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || text[0] == '+') return std::nullopt;
  return value;
}

}  // namespace

std::optional<CudaVersion> parse_cuda_version(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = digits(text.substr(0, dot));
  // The minor part is all that follows the first dot, so "11.2.1" passes "2.1" to digits and is
  // refused.
  auto minor = digits(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return CudaVersion{*major, *minor};
}

std::string not_a_cuda_version(std::string_view text) {
  return "'" + std::string(text) + "' is not a CUDA version of the form major.minor";
}

std::vector<std::string> sorted_cuda_versions(std::vector<std::string> versions) {
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  // The plain sort above made duplicates adjacent for unique; being stable, this one keeps that
  // character order among non-versions and among equal versions such as "11.0" and "11.00".
  std::stable_sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    auto va = parse_cuda_version(a), vb = parse_cuda_version(b);
    if (va && vb) return *va < *vb;
    return va.has_value() && !vb.has_value();
  });
  return versions;
}

}  // namespace vantrel::smartq
