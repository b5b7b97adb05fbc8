#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json_file.h"
#include "platform/platform.h"

namespace vantrel::host {

using platform::Json;
using platform::JsonFileError;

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

// A desktop to show a browser window on: always on Windows and macOS; on
// Linux and the other Unixes only with DISPLAY or WAYLAND_DISPLAY set.
bool has_desktop(platform::Platform platform);

enum class BrowserOutcome {
  Opened,
  SkippedInBatchJob,  // PBS_JOBID set: nobody would see a tab
  NoBrowser,          // nothing here can show it: the caller tells the user the link
};

// Opens `url` in the user's browser, falling back to the system default
// browser (which honours BROWSER). Does nothing inside a batch job
// (PBS_JOBID set). Without a desktop only the BROWSER commands are tried
// (a windowed browser cannot start there, and a terminal browser picked by
// a system opener would take the terminal over). When the settings name
// no browser and `may_write_settings`, the platform's default name is
// recorded in them. Throws JsonFileError for an unreadable settings file.
BrowserOutcome open_browser(const std::string& url, const std::filesystem::path& user_file,
                            platform::Platform platform = platform::current_platform(),
                            bool may_write_settings = true);

}  // namespace vantrel::host
