/*
 * Picks a browser command for a URL and starts it, going on to the next candidate when one fails.
 * open_browser takes the name from the settings or the platform's default, has browser_command
 * turn it into an argument list, and falls back to the BROWSER variable or a list of usual
 * openers. Without a desktop only BROWSER is used. In these argument lists the URL is never split
 * into several words.
 */
#include "host/browser.h"

#include <cstdlib>
#include <set>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell_words.h"
#include "platform/text.h"

namespace vantrel::host {

using platform::Json;
using platform::read_json_file;
namespace {

using platform::Platform;

const std::set<std::string> kKnownBrowsers = {"chrome",  "google-chrome", "chromium",
                                              "chromium-browser", "firefox", "safari",
                                              "mozilla", "opera"};

// A browser started through a user's command is given this long to fail.
constexpr double kStartGraceSeconds = 5.0;

// A program still running after the grace time counts as started, since a browser may stay in the
// foreground. Any other outcome makes the callers try their next command.
bool run_browser(const std::vector<std::string>& argv) {
  auto outcome = platform::start_and_watch(argv, kStartGraceSeconds);
  return outcome == platform::StartOutcome::Succeeded ||
         outcome == platform::StartOutcome::StillRunning;
}

std::vector<std::vector<std::string>> system_default_commands(const std::string& url) {
  // A set BROWSER replaces the opener list altogether, even when none of its entries gives a
  // usable command.
  if (const char* variable = std::getenv("BROWSER"); variable && *variable)
    return browser_variable_commands(variable, url);
  std::vector<std::vector<std::string>> commands;
  for (const char* opener : {"xdg-open", "x-www-browser", "www-browser", "sensible-browser",
                             "firefox", "chromium", "google-chrome"})
    if (platform::find_executable(opener)) commands.push_back({opener, url});
  return commands;
}

bool open_with_browser_variable(const std::string& url) {
  const char* variable = std::getenv("BROWSER");
  if (!variable || !*variable) return false;
  for (const auto& command : browser_variable_commands(variable, url))
    if (run_browser(command)) return true;
  return false;
}

bool open_with_system_default(const std::string& url) {
  for (const auto& command : system_default_commands(url))
    if (run_browser(command)) return true;
  return false;
}

void record_default_browser(const std::filesystem::path& user_file, Json settings,
                            const std::string& name) {
  // `settings` is a copy of the whole object, so the other keys are written back along with the
  // new one.
  settings["web_browser"] = name;
  platform::write_file_atomically(user_file, settings.dump(4) + "\n");
}

}  // namespace

std::optional<std::string> chosen_browser(const Json& settings) {
  // `contains` has to be asked before the lookup, because reading through a const Json cannot add
  // a missing key.
  if (!settings.is_object() || !settings.contains("web_browser")) return std::nullopt;
  const Json& value = settings["web_browser"];
  if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
  std::string name = platform::to_lower(value.get<std::string>());
  if (!kKnownBrowsers.count(name)) return std::nullopt;
  return name;
}

std::string platform_default_browser(Platform platform) {
  switch (platform) {
    case Platform::Windows: return "windows-default";
    case Platform::Darwin: return "safari";
    case Platform::Linux: return "chrome";
  }
  return "chrome";
}

std::optional<std::vector<std::string>> browser_command(const std::string& name, Platform platform,
                                                        const std::string& url) {
  if (name == "chrome" && platform == Platform::Darwin) {
    // Split before the URL goes in, so the escaped space stays inside one word: open, -a,
    // /Applications/Google Chrome.app, then the URL.
    auto words = platform::split_shell_words("open -a /Applications/Google\\ Chrome.app %s");
    for (auto& w : *words) w = platform::replace_all(w, "%s", url);
    return words;
  }
  if (name == "chrome" && platform == Platform::Windows)
    return std::vector<std::string>{"C://Program Files (x86)//Google//Chrome//Application//chrome.exe", url};
  if (name == "firefox" && platform == Platform::Windows)
    return std::vector<std::string>{"C://Program Files//Mozilla Firefox//firefox.exe", url};
  if (name == "safari" && platform == Platform::Darwin)
    return std::vector<std::string>{"open", "-a", "Safari", url};
  // The system's own handler on Windows is an OS service this port lacks.
  if (name == "windows-default") return std::nullopt;
  if (platform::find_executable(name)) return std::vector<std::string>{name, url};
  return std::nullopt;
}

std::vector<std::vector<std::string>> browser_variable_commands(const std::string& variable,
                                                                const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  for (const auto& entry : platform::split(variable, ':')) {
    if (platform::trim(entry).empty()) continue;
    if (entry.find("%s") == std::string::npos) {
      commands.push_back({entry, url});
      continue;
    }
    auto words = platform::split_shell_words(entry);
    if (!words || words->empty()) continue;
    for (auto& w : *words) w = platform::replace_all(w, "%s", url);
    commands.push_back(*words);
  }
  return commands;
}

bool has_desktop(Platform platform) {
  if (platform == Platform::Windows || platform == Platform::Darwin) return true;
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(variable); value && *value) return true;
  return false;
}

BrowserOutcome open_browser(const std::string& url, const std::filesystem::path& user_file,
                            Platform platform, bool may_write_settings) {
  // The variable's presence is enough, even with an empty value. Returning here also means that
  // the settings are neither read nor changed.
  if (std::getenv("PBS_JOBID")) return BrowserOutcome::SkippedInBatchJob;
  Json settings = nullptr;
  // A missing file leaves `settings` null, which chosen_browser accepts and which keeps the last
  // step from creating the file.
  if (std::filesystem::exists(user_file)) settings = read_json_file(user_file);
  bool opened = false;
  if (has_desktop(platform)) {
    const std::string name = chosen_browser(settings).value_or(platform_default_browser(platform));
    auto command = browser_command(name, platform, url);
    // `command` is empty for windows-default and for a program that was not found; both go
    // straight to the system default.
    opened = (command && run_browser(*command)) || open_with_system_default(url);
  } else {
    opened = open_with_browser_variable(url);
  }
  // Records the platform's default name, not the command that worked, and does so even when
  // nothing opened. A key that is present but holds an unknown name is left alone.
  if (may_write_settings && settings.is_object() && !settings.contains("web_browser"))
    record_default_browser(user_file, settings, platform_default_browser(platform));
  return opened ? BrowserOutcome::Opened : BrowserOutcome::NoBrowser;
}

}  // namespace vantrel::host
