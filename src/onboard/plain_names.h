#pragma once

#include <string>

namespace vantrel::onboard {

// What a system's host may be: a name that cannot pass for an ssh option
// or be split, and no ':' (ssh would read a port or an address family into
// it).
bool is_plain_host_name(const std::string& host);

// A name that can be a system's name: it becomes a key of the catalogue,
// of the jobs cache and part of log and key file names.
bool is_plain_system_name(const std::string& name);

}  // namespace vantrel::onboard
