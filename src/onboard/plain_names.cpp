/*
 * Tests whole names and changes nothing; a system name is 1 to 40 ASCII characters and starts with
 * a letter or digit.
 */
#include "onboard/plain_names.h"

#include <re2/re2.h>

#include "platform/user_names.h"

namespace vantrel::onboard {

bool is_plain_host_name(const std::string& host) {
  return platform::is_safe_remote_name(host) && host.find(':') == std::string::npos;
}

bool is_plain_system_name(const std::string& name) {
  static const RE2 kName("[A-Za-z0-9][A-Za-z0-9_-]{0,39}");
  return RE2::FullMatch(name, kName);
}

}  // namespace vantrel::onboard
