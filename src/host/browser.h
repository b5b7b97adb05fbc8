#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/json_file.h"
#include "platform/platform.h"

namespace vantrel::host {

class BrowserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings' "web_browser" in lower case when it is one of the browsers
// Vantrel knows; nothing otherwise.
std::optional<std::string> chosen_browser(const Json& settings);

// The browser used when the settings choose none.
std::string platform_default_browser(platform::Platform platform);

// The command that opens `url` in the named browser, or nothing when that
// browser cannot be started here.
std::optional<std::vector<std::string>> browser_command(const std::string& name,
                                                        platform::Platform platform,
                                                        const std::string& url);

// The commands of the BROWSER variable for `url`: entries separated by ":",
// an entry holding "%s" is a command line with the URL put in its place,
// any other entry is a program that gets the URL as its argument.
std::vector<std::vector<std::string>> browser_variable_commands(const std::string& variable,
                                                                const std::string& url);

// Opens `url` in the user's browser, falling back to the system default
// browser (which honours BROWSER). Does nothing inside a batch job
// (PBS_JOBID set). Throws BrowserError when nothing could open it.
void open_browser(const std::string& url, const std::filesystem::path& user_file,
                  platform::Platform platform = platform::current_platform());

}  // namespace vantrel::host
