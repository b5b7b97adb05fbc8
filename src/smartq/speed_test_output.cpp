/*
 * Turns the speed-test program's exit status and output into figures or an error text. The two
 * special exit codes are handled before the output is parsed.
 */
#include <fmt/format.h>

#include <algorithm>

#include "platform/process.h"
#include "smartq/transfer_timing.h"

namespace vantrel::smartq {

using platform::Json;

namespace {

bool mentions_server_list(const std::string& text) {
  return text.find("speedtest configuration") != std::string::npos ||
         text.find("server list") != std::string::npos || text.find("No matched servers") != std::string::npos;
}

}  // namespace

SpeedTestResult parse_speed_test_output(const std::string& out, const std::string& err, int rc) {
  SpeedTestResult result;
  if (rc == 127) {
    result.error = "the speed-test program speedtest-cli is not installed";
    return result;
  }
  if (rc == platform::kTimedOutCode) {
    result.error = "the speed test did not end within its time limit";
    return result;
  }
  platform::ParsedJson parsed = platform::parse_json(out);
  const Json& value = parsed.value;
  // is_object must precede the value calls, which throw on any other JSON type.
  if (rc != 0 || !parsed.ok() || !value.is_object() || !value.value("download", Json()).is_number() ||
      !value.value("upload", Json()).is_number()) {
    // Only the error stream is searched, though the message falls back to standard output when
    // that stream is empty.
    result.no_server_list = mentions_server_list(err);
    std::string why = err.empty() ? out : err;
    result.error = fmt::format("exit status {}: {}", rc, why.substr(0, 300));
    return result;
  }
  // Negative figures are raised to zero.
  result.download_bits_sec = std::max(0.0, value["download"].get<double>());
  result.upload_bits_sec = std::max(0.0, value["upload"].get<double>());
  return result;
}

}  // namespace vantrel::smartq
