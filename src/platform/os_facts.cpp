/*
 * Gathers facts about the machine and account from uname, the passwd database and, on Linux,
 * /etc/os-release. A source that fails leaves its fields empty instead of raising an error. The
 * macOS helpers stand apart: one runs sw_vers, the other only compares a version string and so
 * works on any platform.
 */
#include "platform/os_facts.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

namespace vantrel::platform {
namespace {

std::string login_name() {
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return "";
}

}  // namespace

std::string account_home() {
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

namespace {

std::string unquote(std::string value) {
  // The size check keeps a lone quote from matching itself as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

LinuxDistribution parse_os_release(const std::string& text) {
  LinuxDistribution dist;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=', so a value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = unquote(line.substr(eq + 1));
    if (key == "NAME") dist.name = value;
    else if (key == "VERSION_ID") dist.version = value;
    else if (key == "VERSION_CODENAME") dist.codename = value;
  }
  return dist;
}

OsFacts read_os_facts() {
  OsFacts facts;
  utsname uts{};
  if (uname(&uts) == 0) {
    facts.release = uts.release;
    facts.hostname = uts.nodename;
  }
  facts.local_username = login_name();
  // Pointer width of this build, not of the kernel: 8 bytes give "64bit".
  facts.bits = std::to_string(sizeof(void*) * 8) + "bit";
#if defined(__ELF__)
  facts.executable_format = "ELF";
#endif
#if defined(__linux__)
  std::ifstream os_release("/etc/os-release");
  std::stringstream text;
  text << os_release.rdbuf();
  // An unreadable file gives empty text, so linux_dist is still set, with empty fields.
  facts.linux_dist = parse_os_release(text.str());
#endif
  return facts;
}

bool macos_catalina_or_newer(const std::string& product_version) {
  int major = 0, minor = 0;
  std::istringstream in(product_version);
  char dot = 0;
  if (!(in >> major)) return false;
  // A missing minor stays 0, so "10" is false while "11" is true.
  if (in >> dot && dot == '.') in >> minor;
  // "10.15.7" reads as 10 and 15 and is false; "10.16" is true.
  return major >= 11 || (major == 10 && minor >= 16);
}

std::string macos_product_version() {
  if (current_platform() != Platform::Darwin) return "";
  auto result = run_process({"sw_vers", "-productVersion"}, {});
  // A tool that could not be started reports 127, so that also gives "".
  return result.rc == 0 ? trim(result.out) : "";
}

}  // namespace vantrel::platform
