#pragma once
#include <string>

namespace vantrel::filemanager {

// "0:01:05", or "2 days, 3:04:05": a duration as the upload estimate shows it.
std::string duration_text(long long seconds);

// The estimate line that opens an upload's stream file, or "" when none
// can be made (no speed measured yet).
std::string upload_estimate_text(double bytes, double upload_bps);

}  // namespace vantrel::filemanager
