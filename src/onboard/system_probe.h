#pragma once
// Signs in to a cluster the user wants to add, with their own ssh set-up
// and never a prompt, learns what it runs and copies Vantrel's site tools
// there. Writes nothing on the workstation: the caller decides what to keep.
#include <filesystem>
#include <string>

#include "comms/channel_context.h"
#include "onboard/detected_system.h"
#include "onboard/system_record.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::onboard {

struct ProbeSettings {
  const comms::ChannelContext& channel;
  logs::Logger& log;
  std::filesystem::path local_tools;  // Vantrel's …/datools/utils
  std::string version;                // Vantrel's version: the tools' folder
};

struct ProbeOutcome {
  // 200 ready; 400 the request cannot work (key file missing); 422 the
  // cluster refused or lacks what Vantrel needs. `error` says which.
  int status = 200;
  std::string error;
  DetectedSystem detected;
  SystemEntry entry;
  double seconds = 0;  // from the first connection to the tools in place
};

ProbeOutcome probe_system(const AddRequest& request, const ProbeSettings& settings);

// The record a probe works with before the system exists: enough for the
// channel to sign in as the request says.
comms::Json draft_record(const AddRequest& request);

}  // namespace vantrel::onboard
