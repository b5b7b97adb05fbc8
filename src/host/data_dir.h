#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/folder_safety.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::host {

namespace fs = std::filesystem;

// Every file Vantrel keeps on the workstation, under ~/.Vantrel.
// Constant after construction.
struct DataPaths {
  explicit DataPaths(const fs::path& home);

  fs::path HOME;
  fs::path DATA_DIR;          // ~/.Vantrel
  fs::path USER_DIR;          // user
  fs::path USER_FILE;         // user/user.json
  fs::path FORMS_FILE;        // user/forms.json
  fs::path PORT_FILE;         // user/local_port.txt
  fs::path JOBS_CACHE_FILE;   // user/jobs_cache.json
  fs::path SHOW_USAGE_FILE;   // user/show_usage.json
  fs::path SHOW_QUEUES_FILE;  // user/show_queues.json
  fs::path QUEUE_STATS_FILE;  // user/queue_stats.csv
  fs::path API_TOKEN_FILE;    // user/api-token
  fs::path APP_SECRETS_FILE;  // secrets/app-passwords.json: generated application passwords
  fs::path INSTANCE_LOCK_FILE;  // instance.lock: held by the running Vantrel
  fs::path LOG_DIR;           // logs
  fs::path SYSTEMS_FILE;      // systems/systems.json
  fs::path ADDED_SYSTEMS_FILE;  // systems/added-systems.json: the systems the user added
  fs::path FILE_MANAGER_DIR;  // file_manager
  fs::path PLUGINS_DIR;       // plugins
};

// The home folder: $HOME, else the password database's entry.
fs::path home_folder();

// Held for each whole read or read-modify-write of the matching file.
struct FileLocks {
  std::mutex JOBS_CACHE_LOCK;
  std::mutex SHOW_USAGE_LOCK;
  std::mutex SHOW_QUEUES_LOCK;
};

FileLocks& file_locks();

// Makes sure that no other account can have put anything in the data tree
// or can change it, before anything in it is read: ~/.Vantrel and every
// entry below it belong to this account and none is a symbolic link (none is
// followed). A folder of ours that others could reach is closed to them
// (0700, as the tree's folders are made). Returns why Vantrel must not
// start, naming the entry and the fix; nothing when the tree is safe or
// does not exist yet.
std::optional<std::string> secure_data_tree(
    const DataPaths& paths, const platform::FolderSafety& safety = platform::system_folder_safety());

// Makes sure ~/.Vantrel and its five sub-folders exist (all mode 0700),
// moving the files of old installations into place. `data_dir_existed`
// tells whether ~/.Vantrel was there before this start created anything in
// it (the instance lock lives there); looked up when not given.
void create_vantrel_dir_structure(const DataPaths& paths, logs::Logger& log,
                                  std::optional<bool> data_dir_existed = std::nullopt);

// Writes "{}" to the file when it does not exist.
void create_json_file(const fs::path& path);

// Overwrites the file with "{}" when it exists.
void empty_json_file(const fs::path& path);

}  // namespace vantrel::host
