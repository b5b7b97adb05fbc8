#pragma once
#include <optional>
#include <string>

namespace vantrel::platform {

struct LinuxDistribution {
  std::string name;
  std::string version;
  std::string codename;
};

// What the workstation says about itself.
struct OsFacts {
  std::string release;         // kernel or OS release
  std::string hostname;
  std::string local_username;
  std::string bits;            // "64bit"
  std::string executable_format;  // "ELF", "WindowsPE", "" when unknown
  std::optional<LinuxDistribution> linux_dist;  // Linux only
};

OsFacts read_os_facts();

// The home folder of the running user's passwd entry, whatever $HOME says:
// where ssh reads ~/.ssh. "" when there is no entry.
std::string account_home();

// Parses an os-release file's text (KEY=value lines, values maybe quoted).
LinuxDistribution parse_os_release(const std::string& text);

// True for macOS 10.16 and later (11, 12, ...): the versions whose tools
// need an explicit Kerberos ticket cache. `product_version` is "10.15.7".
bool macos_catalina_or_newer(const std::string& product_version);

// The running Mac's product version; empty elsewhere.
std::string macos_product_version();

}  // namespace vantrel::platform
