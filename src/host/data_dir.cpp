/*
 * Lays out the folder tree in which Vantrel keeps its data, creates it and checks who can reach
 * it. DataPaths only computes paths. secure_data_tree walks the tree, closes folders that others
 * can reach and returns the first problem it cannot mend, so it belongs before any read from the
 * tree. create_vantrel_dir_structure makes the folders when some are missing and moves old
 * settings files in. file_locks hands out one set of mutexes for the whole process.
 */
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

// `secrets` is not listed, so its absence does not make a tree incomplete, and it is not made
// along with these.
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
  // The name alone decides the target, so "Vantrel-user.json" and ".Vantrel-user.json" both go to
  // USER_FILE. A failed rename is ignored and leaves the file where it was.
  std::string name = legacy.filename().string();
  std::error_code ec;
  if (name.find("user") != std::string::npos)
    fs::rename(legacy, paths.USER_FILE, ec);
  else if (name.find("plugins") != std::string::npos)
    fs::rename(legacy, paths.PLUGINS_DIR / "plugins.json", ec);
}

constexpr const char* kMoveAway = "move it away and start Vantrel again";

std::optional<std::string> tree_entry_problem(const fs::path& path, const platform::FolderSafety& safety);

// A folder of ours: closed to others when they could reach it, then each
// entry in it checked. An entry that went while the folder was read (a
// running Vantrel replaces its files) is passed over.
std::optional<std::string> tree_folder_problem(const fs::path& folder, const platform::EntryFacts& facts,
                                               const platform::FolderSafety& safety) {
  // Closing comes first, so the entries are read from a folder that is already the owner's alone.
  if (facts.others_have_access)
    if (auto error = safety.make_owner_only(folder))
      return fmt::format("{} is open to other accounts (mode {}) and could not be closed to them ({}): make it "
                         "yours alone (chmod 700) and start Vantrel again",
                         folder.string(), facts.access, *error);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (auto problem = tree_entry_problem(it->path(), safety)) return problem;
  // A folder that vanished meanwhile is no problem. Any other error is one, because some entries
  // may then have gone unchecked.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fmt::format("{} cannot be read ({}): make it yours alone (chmod 700) and start Vantrel again",
                       folder.string(), ec.message());
  return std::nullopt;
}

std::optional<std::string> tree_entry_problem(const fs::path& path, const platform::FolderSafety& safety) {
  using platform::EntryKind;
  const platform::EntryFacts facts = safety.inspect(path);
  switch (facts.kind) {
    case EntryKind::Missing:
      return std::nullopt;
    case EntryKind::Unreadable:
      return fmt::format("{} cannot be checked ({}): {}", path.string(), facts.error, kMoveAway);
    case EntryKind::Symlink:
      return fmt::format("{} is a symbolic link, and Vantrel keeps its data only in its own folders: {}",
                         path.string(), kMoveAway);
    default:
      break;
  }
  // Ownership is checked before descending, so permissions are changed only on folders of this
  // account.
  if (facts.owner != platform::EntryOwner::Me)
    return fmt::format("{} is owned by another account ({}): {}", path.string(), facts.owner_name, kMoveAway);
  if (facts.kind == EntryKind::Folder) return tree_folder_problem(path, facts, safety);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> secure_data_tree(const DataPaths& paths, const platform::FolderSafety& safety) {
  const platform::EntryFacts facts = safety.inspect(paths.DATA_DIR);
  // Only the root has to be a folder. Further down plain files are expected, so tree_entry_problem
  // does not refuse them.
  if (facts.kind == platform::EntryKind::File || facts.kind == platform::EntryKind::Other)
    return fmt::format("{} is not a folder: {}", paths.DATA_DIR.string(), kMoveAway);
  return tree_entry_problem(paths.DATA_DIR, safety);
}

// Members are initialised in the order of their declaration, so DATA_DIR must stay declared ahead
// of the paths built from it. With /home/me as home, USER_FILE is
// /home/me/.Vantrel/user/user.json.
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
  // An empty HOME counts as unset. The root folder is the last resort when the password database
  // gives nothing either.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

FileLocks& file_locks() {
  // Built on the first call, and only once even when several threads call together.
  static FileLocks locks;
  return locks;
}

void create_vantrel_dir_structure(const DataPaths& paths, logs::Logger& log,
                                  std::optional<bool> data_dir_existed) {
  std::vector<fs::path> legacy;
  // A caller that passes false gets the first-start branch even if the folder has been made since,
  // so old files in the home folder are still looked for.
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
      // A file that could not be parked stays in the data folder and is left out of the second
      // move.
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
  // Comes after the folders are made, because a rename does not create the folder it moves a file
  // into.
  for (const auto& file : legacy) move_legacy_file(paths, file);
}

void create_json_file(const fs::path& path) {
  if (!fs::exists(path)) platform::write_file_or_throw(path, "{}");
}

// The counterpart of create_json_file: here a missing file stays missing, while there an existing
// one keeps its content.
void empty_json_file(const fs::path& path) {
  if (fs::exists(path)) platform::write_file_or_throw(path, "{}");
}

}  // namespace vantrel::host
