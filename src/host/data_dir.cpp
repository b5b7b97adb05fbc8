#include "host/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <fmt/format.h>
#include <vector>

#include "logs/logger.h"
#include "platform/files.h"

namespace vantrel::host {
namespace {

const char* kSubFolders[] = {"logs", "plugins", "systems", "user", "file_manager"};

bool all_sub_folders_exist(const fs::path& data_dir) {
  for (const char* sub : kSubFolders)
    if (!fs::is_directory(data_dir / sub)) return false;
  return true;
}

// Another user must never read or plant anything in the tree, whatever the
// umask of the start.
void make_folder(const fs::path& path) {
  if (auto error = platform::make_private_folder(path)) throw std::runtime_error(*error);
}

// Moves a settings or plugins file of an old installation to its new place.
void move_legacy_file(const DataPaths& paths, const fs::path& legacy) {
  std::string name = legacy.filename().string();
  std::error_code ec;
  if (name.find("user") != std::string::npos)
    fs::rename(legacy, paths.USER_FILE, ec);
  else if (name.find("plugins") != std::string::npos)
    fs::rename(legacy, paths.PLUGINS_DIR / "plugins.json", ec);
}

}  // namespace

DataPaths::DataPaths(const fs::path& home)
    : HOME(home),
      DATA_DIR(home / ".Vantrel"),
      USER_DIR(DATA_DIR / "user"),
      USER_FILE(DATA_DIR / "user" / "user.json"),
      FORMS_FILE(DATA_DIR / "user" / "forms.json"),
      PORT_FILE(DATA_DIR / "user" / "local_port.txt"),
      JOBS_CACHE_FILE(DATA_DIR / "user" / "jobs_cache.json"),
      SHOW_USAGE_FILE(DATA_DIR / "user" / "show_usage.json"),
      SHOW_QUEUES_FILE(DATA_DIR / "user" / "show_queues.json"),
      QUEUE_STATS_FILE(DATA_DIR / "user" / "queue_stats.csv"),
      API_TOKEN_FILE(DATA_DIR / "user" / "api-token"),
      APP_SECRETS_FILE(DATA_DIR / "secrets" / "app-passwords.json"),
      INSTANCE_LOCK_FILE(DATA_DIR / "instance.lock"),
      LOG_DIR(DATA_DIR / "logs"),
      SYSTEMS_FILE(DATA_DIR / "systems" / "systems.json"),
      ADDED_SYSTEMS_FILE(DATA_DIR / "systems" / "added-systems.json"),
      FILE_MANAGER_DIR(DATA_DIR / "file_manager"),
      PLUGINS_DIR(DATA_DIR / "plugins") {}

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

FileLocks& file_locks() {
  static FileLocks locks;
  return locks;
}

void create_vantrel_dir_structure(const DataPaths& paths, logs::Logger& log,
                                  std::optional<bool> data_dir_existed) {
  std::vector<fs::path> legacy;
  if (data_dir_existed.value_or(fs::exists(paths.DATA_DIR))) {
    if (all_sub_folders_exist(paths.DATA_DIR)) {
      log.info(fmt::format("'{}' structure is valid.", paths.DATA_DIR.string()),
               logs::Json{{"data_dir", paths.DATA_DIR.string()}});
      return;
    }
    fmt::print("[WARNING]: Recreating '{}' structure because it does not have the necessary "
               "subdirectories.\n", paths.DATA_DIR.string());
    // Old layouts kept these directly in the data folder; park them in the
    // home folder until the new tree exists.
    for (const char* name : {"Vantrel-user.json", "Vantrel-plugins.json"}) {
      std::error_code ec;
      if (!fs::exists(paths.DATA_DIR / name)) continue;
      fs::rename(paths.DATA_DIR / name, paths.HOME / name, ec);
      if (!ec) legacy.push_back(paths.HOME / name);
    }
  } else {
    log.info(fmt::format("Creating '{}' structure because '~/.Vantrel' does not exist!",
                         paths.DATA_DIR.string()),
             logs::Json{{"data_dir", paths.DATA_DIR.string()}});
    for (const char* name : {".Vantrel-user.json", ".Vantrel-plugins.json"})
      if (fs::exists(paths.HOME / name)) legacy.push_back(paths.HOME / name);
    std::error_code ec;
    fs::remove(paths.HOME / ".Vantrel.log", ec);
  }
  make_folder(paths.DATA_DIR);
  for (const char* sub : kSubFolders) make_folder(paths.DATA_DIR / sub);
  for (const auto& file : legacy) move_legacy_file(paths, file);
}

void create_json_file(const fs::path& path) {
  if (!fs::exists(path)) platform::write_file_or_throw(path, "{}");
}

void empty_json_file(const fs::path& path) {
  if (fs::exists(path)) platform::write_file_or_throw(path, "{}");
}

}  // namespace vantrel::host
