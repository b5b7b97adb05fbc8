/*
 * Works out an upload's duration from its size and speed and formats it as text.
 */
#include "filemanager/transfer_estimate.h"

#include <fmt/format.h>

#include <cmath>

namespace vantrel::filemanager {

std::string duration_text(long long seconds) {
  if (seconds < 0) seconds = 0;
  const long long days = seconds / 86400;
  // 183845 seconds are 2 days and 11045 seconds, shown as "2 days, 3:04:05".
  const long long rest = seconds % 86400;
  std::string text = fmt::format("{}:{:02}:{:02}", rest / 3600, rest % 3600 / 60, rest % 60);
  if (days > 0) text = fmt::format("{} day{}, ", days, days == 1 ? "" : "s") + text;
  return text;
}

std::string upload_estimate_text(double bytes, double upload_bps) {
  // Written as a negation so that NaN also gives no estimate.
  if (!(upload_bps > 0)) return "";
  // Bytes become bits: 1000000 bytes at 1000000 bits per second take 8 seconds.
  const auto seconds = static_cast<long long>(std::floor(8.0 * bytes / upload_bps));
  return "upload-est-" + duration_text(seconds) + " (HH:MM:SS)-upload-est";
}

}  // namespace vantrel::filemanager
