// Reading the user's plugin files into the catalogue the routes and the
// launch engine use.
#include "plugins/plugin_catalogue.h"

#include <fmt/format.h>

#include <algorithm>

#include "logs/logger.h"
#include "platform/files.h"
#include "plugins/plugin_files.h"

namespace vantrel::plugins {
namespace {

bool is_deprecated(const std::string& file_name) {
  return std::find(DEPRECATED_PLUGIN_FILENAMES.begin(), DEPRECATED_PLUGIN_FILENAMES.end(), file_name) !=
         DEPRECATED_PLUGIN_FILENAMES.end();
}

// The cut of five characters is the length of ".json", so "jupyter_lab.json" gives "jupyter_lab".
// It relies on names from get_all_user_plugin_files, which end in ".json" and do not begin with a
// dot, so the key cannot be empty.
std::string group_key_of(const std::string& file_name) { return file_name.substr(0, file_name.size() - 5); }

// The parsed object, or nothing after logging why the file is skipped.
std::optional<Json> read_definition(const fs::path& file, logs::Logger& log) {
  const std::string name = file.filename().string();
  auto text = platform::read_file(file);
  // An unreadable file still goes through the parser, as empty text. The test below looks at the
  // text first, so the logged reason is then the read failure and not a parse error.
  auto parsed = platform::parse_json(text.value_or(""));
  if (!text || !parsed.ok()) {
    const std::string reason = text ? parsed.error : "the file cannot be read";
    log.error(fmt::format("Invalid json format for {} ({}). Skipping file!", name, reason),
              Json{{"file", file.string()}, {"error", reason}});
    return std::nullopt;
  }
  if (!parsed.value.is_object()) {
    log.error(fmt::format("File content for {} was not parsed into a dict. Skipping file", name),
              Json{{"file", file.string()}});
    return std::nullopt;
  }
  // A plain return would copy this member; the move hands the whole definition over instead.
  return std::move(parsed.value);
}

// The packaged definition when it has a higher version than the user's
// copy (which it then replaces on disk), else the user's.
Json newest_definition(const PluginFolders& folders, const std::string& name, Json user, logs::Logger& log) {
  const fs::path packaged_file = folders.packaged_plugins_dir / name;
  // A packaged file that cannot be read or parsed ends up without a version, so it takes the same
  // path as an absent "version": a warning, and the user's copy stays.
  auto packaged = platform::parse_json(platform::read_file(packaged_file).value_or(""));
  auto packaged_version = packaged.ok() ? plugin_version(packaged.value) : std::nullopt;
  auto user_version = plugin_version(user);
  if (!packaged_version || !user_version) {
    log.warning(fmt::format("Cannot check version for '{}'. Missing 'version' parameter.", name),
                Json{{"plugin", name}});
    return user;
  }
  // Equal versions keep the user's copy with its edits: packaged 1.2 against 1.2 changes nothing,
  // while packaged 1.3 against 1.2 goes on to replace the file.
  if (*packaged_version <= *user_version) return user;
  log.info(fmt::format("Updating {} to latest version {}.", name, packaged.value["version"].dump()),
           Json{{"plugin", name}, {"from", user["version"]}, {"to", packaged.value["version"]}});
  // The packaged definition is returned only once it is on disk. After a failed copy the user's
  // own is returned, so the catalogue and the file still agree.
  if (auto error = copy_plugin_file(packaged_file, folders.plugins_dir / name)) {
    log.error("plugin update failed", Json{{"plugin", name}, {"error", *error}});
    return user;
  }
  return std::move(packaged.value);
}

void remove_deprecated(const fs::path& file, logs::Logger& log) {
  const std::string name = file.filename().string();
  std::error_code ec;
  // This overload reports through ec instead of throwing, so a file that cannot be deleted costs a
  // warning. The caller leaves its group out either way, and the next reload tries again.
  fs::remove(file, ec);
  if (ec)
    log.warning(fmt::format("Failed to remove deprecated plugin file '{}' -- {}", name, ec.message()),
                Json{{"file", file.string()}, {"error", ec.message()}});
  else
    log.warning(fmt::format("Removed deprecated plugin file '{}'.", name), Json{{"file", file.string()}});
}

void record_icons(const PluginFolders& folders, const std::string& group, const Json& definition,
                  PluginCatalogueData& data) {
  // The conditional yields a temporary Json, which the const reference keeps alive until the
  // function returns.
  const Json& group_icon = definition.contains("icon_filename") ? definition["icon_filename"] : Json("");
  data.PLUGIN_ICONS[group] = get_icon_path(folders.icons_dir, group_icon.is_string() ? group_icon.get<std::string>() : "");
  // The caller must already have checked that "applications" is an object. Application names are
  // shared between groups, so when two files give the same application an icon, the file read
  // later wins.
  for (auto& [app, entry] : definition["applications"].items()) {
    // An application without a text icon name gets no entry, whereas the group above gets one in
    // every case.
    if (!entry.is_object() || !entry.contains("icon_filename") || !entry["icon_filename"].is_string()) continue;
    data.APP_ICONS[app] = get_icon_path(folders.icons_dir, entry["icon_filename"].get<std::string>());
  }
}

}  // namespace

CatalogueRead get_plugin_and_icon_data(const PluginFolders& folders,
                                             const std::vector<std::string>& packaged_plugins_files,
                                             bool check_version, logs::Logger& log) {
  const std::string root = folders.packaged_plugins_dir.parent_path().string();
  log.info(fmt::format("Project Root: {}", root), Json{{"folder", root}});
  log.info(fmt::format("Packaged Plugins Dir: {}", folders.packaged_plugins_dir.string()),
           Json{{"folder", folders.packaged_plugins_dir.string()}});
  log.info(fmt::format("Icons Dir: {}", folders.icons_dir.string()), Json{{"folder", folders.icons_dir.string()}});
  // A missing folder gives an empty list, so the read then succeeds with an empty catalogue.
  const auto files = get_all_user_plugin_files(folders.plugins_dir);
  log.info(fmt::format("Detected {} plugin files.", files.size()), Json{{"count", files.size()}});

  PluginCatalogueData data;
  for (const auto& name : files) {
    if (name.find(' ') != std::string::npos) {
      log.error(fmt::format(
          "Vantrel does not allow spaces in plugin filenames. Either replace spaces with underscores or remove "
          "them from the filename.  Skipping '{}' for the previously mentioned reason.",
          name),
          Json{{"file", name}});
      continue;
    }
    auto definition = read_definition(folders.plugins_dir / name, log);
    if (!definition) continue;
    bool packaged = std::find(packaged_plugins_files.begin(), packaged_plugins_files.end(), name) !=
                    packaged_plugins_files.end();
    // This comes before the "applications" test below, so a newer packaged version can still
    // replace a user copy that lacks that object.
    if (check_version && packaged) definition = newest_definition(folders, name, std::move(*definition), log);
    // A retired group leaves no icons behind either.
    if (is_deprecated(name)) {
      remove_deprecated(folders.plugins_dir / name, log);
      continue;
    }
    // Unlike the skips above, this gives up the whole read. Files that earlier turns of the loop
    // updated or deleted stay that way on disk.
    if (!definition->contains("applications") || !(*definition)["applications"].is_object())
      return {{}, fmt::format("Plugin file '{}' has no 'applications' object; the plugins were not reloaded.", name)};
    const std::string group = group_key_of(name);
    record_icons(folders, group, *definition, data);
    // The move empties the local definition, so it has to follow record_icons, which reads it.
    data.PLUGINS_DATA[group] = std::move(*definition);
  }
  return {std::move(data), std::nullopt};
}

PluginFolders plugin_folders(const fs::path& plugins_dir, const fs::path& base_path) {
  return {plugins_dir, base_path / "deployed", base_path / "ui" / "assets"};
}

// data_ starts as an empty catalogue and not as null, so a snapshot taken before the first reload
// can be dereferenced.
PluginCatalogue::PluginCatalogue(PluginFolders folders, logs::Logger& log)
    : folders_(std::move(folders)), log_(log), data_(std::make_shared<const PluginCatalogueData>()) {}

void PluginCatalogue::install() {
  // Listing comes first, so a packaged folder that cannot be read throws before the user's folder
  // is touched.
  auto packaged = list_packaged_plugin_files(folders_.packaged_plugins_dir);
  const fs::path legacy = folders_.plugins_dir / kLegacyPluginsFile;
  std::error_code ec;
  // This stays false after a legacy upgrade: the packaged files have just been copied, so there
  // are no older versions to find.
  bool check = false;
  if (fs::exists(legacy, ec))
    upgrade_from_legacy_plugin_files(folders_.plugins_dir, legacy, folders_.packaged_plugins_dir, packaged, log_);
  else
    check = add_new_plugin_files(folders_.plugins_dir, folders_.packaged_plugins_dir, packaged, log_);
  // This runs after both branches because either may delete and rebuild the folder, README
  // included.
  update_readme(folders_.plugins_dir, folders_.packaged_plugins_dir, log_);
  std::lock_guard lock(mutex_);
  packaged_files_ = std::move(packaged);
  check_plugin_file_version_ = check;
}

std::optional<std::string> PluginCatalogue::reload_plugins() {
  std::vector<std::string> packaged;
  bool check = false;
  {
    // The lock covers only these two copies. The file work below runs without it, so snapshot()
    // does not wait for the disk.
    std::lock_guard lock(mutex_);
    packaged = packaged_files_;
    check = check_plugin_file_version_;
  }
  CatalogueRead read = get_plugin_and_icon_data(folders_, packaged, check, log_);
  // Returning here leaves the version check switched on, so the next reload compares versions
  // again.
  if (read.error) return read.error;
  auto fresh = std::make_shared<const PluginCatalogueData>(std::move(read.data));
  std::lock_guard lock(mutex_);
  data_ = std::move(fresh);
  check_plugin_file_version_ = false;
  return std::nullopt;
}

std::shared_ptr<const PluginCatalogueData> PluginCatalogue::snapshot() const {
  // The lock protects the copy of the pointer. The caller's copy keeps its catalogue alive after a
  // reload has replaced data_.
  std::lock_guard lock(mutex_);
  return data_;
}

}  // namespace vantrel::plugins
