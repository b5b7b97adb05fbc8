/*
 * Builds the ssh option text for a system reached with the user's own key, adding the key and
 * configuration file only when they are given.
 */
#include "comms/user_key_systems.h"

#include "platform/shell_words.h"

namespace vantrel::comms {

std::string user_key_ssh_options(const platform::Json& hpc, const std::string& user_ssh_config) {
  std::string options = " -o BatchMode=yes -o ConnectTimeout=15";
  const auto key = hpc.find("key_file");
  if (key != hpc.end() && key->is_string() && !key->get<std::string>().empty())
    options += " -i " + platform::shell_quote(key->get<std::string>()) + " -o IdentitiesOnly=yes";
  if (!user_ssh_config.empty()) options += " -F " + platform::shell_quote(user_ssh_config);
  // Blanks at both ends let the text sit between other words.
  return options + " ";
}

}  // namespace vantrel::comms
