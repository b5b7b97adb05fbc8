#pragma once
#include <chrono>

namespace vantrel::filemanager {

// How often a resumed upload is tried before it is reported failed, and
// the pause between tries: a bad network gets a few chances, each through
// the next login host, without a failure hiding for long.
inline constexpr int kResumeAttempts = 3;
inline constexpr std::chrono::seconds kResumePause{5};

}  // namespace vantrel::filemanager
