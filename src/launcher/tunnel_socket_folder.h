#pragma once
// Where the local ends of the applications' tunnels live: one Unix socket
// per application, named by its local port, in a folder only this user
// can enter. Whoever could put a socket there would receive what the
// user's browser sends the application.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/folder_safety.h"

namespace vantrel::launcher {

namespace fs = std::filesystem;

// The folder chosen, or why there is none.
struct SocketFolderChoice {
  fs::path folder;
  std::optional<std::string> error;
};

// Makes a fresh private temporary folder; the system's mkdtemp in the product.
using MakeTempFolder = std::function<std::optional<fs::path>()>;

// The first of these that is safe and short enough for a Unix socket
// path (sun_path): "vantrel" in `runtime_dir` ($XDG_RUNTIME_DIR; "" for
// none), "tunnels" in the data folder, a new mkdtemp folder. A folder is
// safe when it is a folder (not a symbolic link) of this user that no one
// else can enter, in a parent of this user that no one else can write.
SocketFolderChoice choose_socket_folder(const fs::path& runtime_dir, const fs::path& data_folder,
                                        const MakeTempFolder& make_temp,
                                        const platform::FolderSafety& safety = platform::system_folder_safety());

// The socket of the application on `local_port`.
fs::path tunnel_socket_path(const fs::path& folder, int local_port);

}  // namespace vantrel::launcher
