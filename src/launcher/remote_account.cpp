#include "launcher/remote_account.h"

#include "logs/logger.h"
#include "platform/json_file.h"
#include "platform/user_names.h"

namespace vantrel::launcher {

std::string RemoteAccount::user() const {
  std::lock_guard lock(mutex_);
  return user_;
}

bool RemoteAccount::set_user(const std::string& user) {
  // The last check before the name reaches ssh and scp, whatever brought it
  // (a route, user.json, a Kerberos ticket).
  if (!user.empty() && !platform::is_valid_user_name(user)) {
    channel_.log().error("user name refused: not a plain login name",
                         platform::Json{{"user", user}, {"system", channel_.system_name()}});
    return false;
  }
  std::lock_guard lock(mutex_);
  user_ = user;
  return true;
}

std::string RemoteAccount::active_login_host() const {
  const platform::Json& dns = channel_.hpc_data().value("dns", platform::Json::array());
  if (!dns.is_array() || dns.empty()) return "";
  const size_t index = static_cast<size_t>(channel_.dns_index()) % dns.size();
  return platform::text_of(dns[index]);
}

}  // namespace vantrel::launcher
