// Installing and upgrading the user's plugin definition files at start-up.
#include "plugins/plugin_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "logs/logger.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vantrel::plugins {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test must come first: for a text shorter than the tail the subtraction would wrap
  // round and substr would throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A listing error is left in ec and the names found so far are returned, so each caller decides
// what it means: list_packaged_plugin_files throws, while get_all_user_plugin_files ignores it.
std::vector<std::string> regular_file_names(const fs::path& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one entry of unknown type from ending the loop, which stops on
    // ec; that entry is just left out. Symbolic links are followed, so a link to a regular file
    // counts.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) names.push_back(it->path().filename().string());
  }
  // The file system's own order differs between machines; a sorted listing
  // makes "the group read last" the same everywhere.
  std::sort(names.begin(), names.end());
  return names;
}

// The data tree is its owner's alone, plugin folder included.
void recreate_folder(const fs::path& dir) {
  std::error_code ec;
  // Everything in the folder goes, not just definitions. Removing a folder that does not exist is
  // no error, so this also serves a first start.
  fs::remove_all(dir, ec);
  if (ec) throw PluginInstallError(fmt::format("Cannot delete {}: {}", dir.string(), ec.message()));
  if (auto error = platform::make_private_folder(dir))
    throw PluginInstallError(fmt::format("Cannot create {}: {}", dir.string(), *error));
}

void copy_or_throw(const fs::path& from, const fs::path& to) {
  if (auto error = copy_plugin_file(from, to))
    throw PluginInstallError(fmt::format("Cannot copy {} to {}: {}", from.string(), to.string(), *error));
}

// Turns a file name into the group name used as a key in the legacy file: "jupyter_lab.json"
// becomes "jupyter lab". A name without the ending, such as "README", keeps all its characters.
std::string group_name_of(std::string file_name) {
  if (ends_with(file_name, ".json")) file_name.resize(file_name.size() - 5);
  return platform::replace_all(std::move(file_name), "_", " ");
}

}  // namespace

std::vector<std::string> get_all_user_plugin_files(const fs::path& plugins_dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // A name that passes the ending test has at least five characters, so front() is valid. A file
  // called just ".json" is dropped by the dot test.
  for (auto& name : regular_file_names(plugins_dir, ec))
    if (ends_with(name, ".json") && name.front() != '.') names.push_back(name);
  return names;
}

std::vector<std::string> list_packaged_plugin_files(const fs::path& packaged_plugins_dir) {
  std::error_code ec;
  auto names = regular_file_names(packaged_plugins_dir, ec);
  if (ec)
    throw PluginInstallError(
        fmt::format("Cannot list the packaged plugins in {}: {}", packaged_plugins_dir.string(), ec.message()));
  return names;
}

std::optional<std::string> copy_plugin_file(const fs::path& from, const fs::path& to) {
  // The source is read in full before the target is touched, so a failed read leaves an existing
  // target as it was.
  auto content = platform::read_file(from);
  if (!content) return "cannot read " + from.string();
  return platform::write_file_atomically(to, *content);
}

void upgrade_from_legacy_plugin_files(const fs::path& plugins_dir, const fs::path& legacy_plugins_file,
                                      const fs::path& packaged_plugins_dir,
                                      const std::vector<std::string>& packaged_plugins_files, logs::Logger& log) {
  log.info("Detected legacy plugins file. Upgrading to individual plugin files per application group.",
           Json{{"file", legacy_plugins_file.string()}});
  auto text = platform::read_file(legacy_plugins_file);
  auto parsed = platform::parse_json(text.value_or(""));
  // All the checks on the legacy file come before recreate_folder, so a file the user has to fix
  // is still there after the throw.
  if (!text || !parsed.ok() || !parsed.value.is_object()) {
    const std::string message =
        "Invalid json format! Either fix or delete the ~/.Vantrel/plugins/plugins.json file.";
    log.error(message, Json{{"file", legacy_plugins_file.string()}});
    throw PluginInstallError(message);
  }
  // The groups must be in memory by now: install() passes a legacy file that lies inside the
  // folder deleted next.
  Json legacy = std::move(parsed.value);
  recreate_folder(plugins_dir);
  for (const auto& name : packaged_plugins_files) {
    copy_or_throw(packaged_plugins_dir / name, plugins_dir / name);
    // Where both sources have a group, the packaged definition wins: copying "jupyter_lab.json"
    // drops the legacy key "jupyter lab". What remains are groups without a packaged file.
    legacy.erase(group_name_of(name));
  }
  // This top-level key is not a group; left in, it would become a file "version.json".
  legacy.erase("version");
  if (legacy.empty()) return;
  std::vector<std::string> groups;
  for (auto& [group, definition] : legacy.items()) groups.push_back(group);
  log.info(fmt::format("Creating user specific plugin files for {}", fmt::join(groups, ", ")), Json{{"groups", groups}});
  for (auto& [group, definition] : legacy.items()) {
    // The reverse of group_name_of: the group "my tool" is written to "my_tool.json".
    const std::string file_name = platform::replace_all(group, " ", "_") + ".json";
    // A group name is only ever a file name inside the plugins folder.
    if (!platform::is_plain_file_name(file_name)) {
      log.error("legacy plugin group skipped", Json{{"group", group}, {"reason", "its name cannot be a file name"}});
      continue;
    }
    // install() promises PluginInstallError to its callers, so the JSON writer's own exception is
    // turned into it here.
    try {
      platform::write_json_file(plugins_dir / file_name, definition);
    } catch (const platform::JsonFileError& e) {
      throw PluginInstallError(e.what());
    }
  }
}

bool add_new_plugin_files(const fs::path& plugins_dir, const fs::path& packaged_plugins_dir,
                          const std::vector<std::string>& packaged_plugins_files, logs::Logger& log) {
  // Only visible ".json" files count. A folder that holds nothing but other files is treated as
  // empty, and those files are deleted with it.
  if (get_all_user_plugin_files(plugins_dir).empty()) {
    log.warning("No plugins files detected. Copying packaged plugins files.", Json{{"folder", plugins_dir.string()}});
    recreate_folder(plugins_dir);
    for (const auto& name : packaged_plugins_files) copy_or_throw(packaged_plugins_dir / name, plugins_dir / name);
    // The copies were made from the packaged files a moment ago, so a version check would find
    // nothing newer.
    return false;
  }
  std::vector<std::string> missing;
  for (const auto& name : packaged_plugins_files) {
    std::error_code ec;
    // Files without the ending, such as the README, are left to update_readme. If the existence
    // test itself fails it answers false, so the file counts as missing and is copied.
    if (ends_with(name, ".json") && !fs::exists(plugins_dir / name, ec)) missing.push_back(name);
  }
  if (!missing.empty()) log.info(fmt::format("Copying {} to plugins dir.", fmt::join(missing, ", ")), Json{{"files", missing}});
  for (const auto& name : missing) copy_or_throw(packaged_plugins_dir / name, plugins_dir / name);
  return true;
}

void update_readme(const fs::path& plugins_dir, const fs::path& packaged_plugins_dir, logs::Logger& log) {
  const fs::path user_readme = plugins_dir / kReadme;
  const fs::path packaged_readme = packaged_plugins_dir / kReadme;
  auto packaged = platform::read_file(packaged_readme);
  if (!packaged) throw PluginInstallError("Cannot read the packaged " + packaged_readme.string());
  std::error_code ec;
  // A user README that exists but cannot be read compares as different from the packaged text, so
  // it is rewritten too.
  if (fs::exists(user_readme, ec)) {
    // Equal content is what equal digests stand for; comparing the bytes
    // needs no hashing.
    if (platform::read_file(user_readme) == packaged) return;
    log.info("Updating plugins README file.", Json{{"file", user_readme.string()}});
  }
  if (auto error = platform::write_file_atomically(user_readme, *packaged))
    throw PluginInstallError(fmt::format("Cannot write {}: {}", user_readme.string(), *error));
}

std::string get_icon_path(const fs::path& icons_dir, const std::string& name) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // does not scan a long inline image.
  if (name.rfind("data:image", 0) == 0) return name;
  std::error_code ec;
  // The name is checked before it is joined to the folder. The result is the browser's path and
  // not the one on disk: "vim.png" gives "assets/vim.png".
  if (platform::is_plain_file_name(name) && fs::is_regular_file(icons_dir / name, ec)) return "assets/" + name;
  return std::string(kDefaultIcon);
}

std::optional<double> plugin_version(const Json& definition) {
  if (!definition.is_object() || !definition.contains("version")) return std::nullopt;
  const Json& version = definition["version"];
  if (version.is_number()) return version.get<double>();
  if (!version.is_string()) return std::nullopt;
  const std::string text = platform::trim(version.get<std::string>());
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed. "1.2" gives 1.2, but "1.2.3" stops at the second dot and
  // "v2" fails at once, so both count as having no version. A value out of range does too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace vantrel::plugins
