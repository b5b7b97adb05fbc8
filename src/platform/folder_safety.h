#pragma once
// Whether a folder can be trusted: who owns it, and whether anyone else can
// change what is in it. Vantrel reads its settings from its data folder and
// runs programs from the user's kit folders; either, if another account
// could change it, would let that account act as the user.
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::platform {

namespace fs = std::filesystem;

enum class EntryKind { Missing, Folder, File, Symlink, Other, Unreadable };

// Whose an entry is, seen from this process.
enum class EntryOwner {
  Me,             // the account this process runs as
  Administrator,  // root, which can change anything anyway
  Other,
};

// What the system says about one entry itself (a symbolic link is looked
// at, never followed).
struct EntryFacts {
  EntryKind kind = EntryKind::Missing;
  EntryOwner owner = EntryOwner::Other;
  std::string owner_name;           // "uid 1001", for messages
  std::string access;               // "0755", for messages
  bool others_can_write = false;    // an account other than the owner may add, remove or change
  bool others_have_access = false;  // an account other than the owner may do anything at all
  bool guards_entries = false;      // only an entry's own owner may rename or remove it (/tmp)
  std::string error;                // why it could not be looked at (Unreadable)
};

// The system's answers about entries; the POSIX one reads lstat's owner and
// mode. Safe for concurrent use.
class FolderSafety {
 public:
  virtual ~FolderSafety() = default;

  virtual EntryFacts inspect(const fs::path& path) const = 0;

  // Leaves the folder to its owner alone (POSIX: mode 0700), without
  // following a symbolic link. Returns the error text on failure.
  virtual std::optional<std::string> make_owner_only(const fs::path& folder) const = 0;
};

// This system's.
const FolderSafety& system_folder_safety();

// Why programs in `folder` could be replaced by another account, or nothing
// when they cannot: the folder is there and is a folder, it and every
// folder above it (and every symbolic link on the way, and where the links
// lead) belongs to this account or the administrator, and no one else can
// change the folder. A folder above that others can write is accepted only
// when it guards its entries (as /tmp does); the folder itself never is.
std::optional<std::string> program_folder_problem(const fs::path& folder,
                                                  const FolderSafety& safety = system_folder_safety());

}  // namespace vantrel::platform
