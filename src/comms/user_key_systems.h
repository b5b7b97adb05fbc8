#pragma once
// Systems the user added from their own ssh set-up: reached with their own
// key (a named key file, or whatever their agent and ssh configuration
// offer) instead of a site's sign-in.
#include <string>

#include "platform/json_file.h"

namespace vantrel::comms {

inline constexpr const char* kUserKeyAuthType = "UserKey";

// The ssh options of such a system: never a prompt (BatchMode), a bounded
// wait for a host that does not answer, the record's "key_file" alone when
// it names one, and `user_ssh_config` ("" for none) as the configuration
// file. Ready to be split into words.
std::string user_key_ssh_options(const platform::Json& hpc, const std::string& user_ssh_config);

}  // namespace vantrel::comms
