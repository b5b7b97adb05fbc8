// The POSIX answers: lstat's owner and mode bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/folder_safety.h"

namespace vantrel::platform {
namespace {

// Relies on lstat's mode: stat would follow a link and never report one.
EntryKind kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

EntryOwner owner_of(uid_t uid) {
  // Compared before root, so a process running as root sees its own entries as Me, not
  // Administrator.
  if (uid == ::geteuid()) return EntryOwner::Me;
  if (uid == 0) return EntryOwner::Administrator;
  return EntryOwner::Other;
}

class PosixFolderSafety : public FolderSafety {
 public:
  EntryFacts inspect(const fs::path& path) const override {
    EntryFacts facts;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // ENOENT and ENOTDIR (a step above is not a folder) both leave the default kind, Missing;
      // other errors, such as a refused search permission, become Unreadable with their text.
      if (errno != ENOENT && errno != ENOTDIR) {
        facts.kind = EntryKind::Unreadable;
        facts.error = std::strerror(errno);
      }
      return facts;
    }
    facts.kind = kind_of(st.st_mode);
    facts.owner = owner_of(st.st_uid);
    facts.owner_name = fmt::format("uid {}", st.st_uid);
    // The mask keeps the set-id and sticky bits along with the permissions, so a typical /tmp
    // shows as "1777".
    facts.access = fmt::format("{:04o}", st.st_mode & 07777);
    // A link's own mode bits mean nothing: what it leads to is checked.
    if (facts.kind == EntryKind::Symlink) return facts;
    // Group write counts as well as world write, whoever is in the group: 0775 and 0757 both set
    // this, 0755 does not.
    facts.others_can_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    facts.others_have_access = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    // The sticky bit, which stops users from renaming or removing entries of others in a shared
    // folder.
    facts.guards_entries = (st.st_mode & S_ISVTX) != 0;
    return facts;
  }

  std::optional<std::string> make_owner_only(const fs::path& folder) const override {
    // Without the no-follow flag, a link put in the folder's place would have its target's mode
    // changed.
    if (::fchmodat(AT_FDCWD, folder.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
    return fmt::format("{}: {}", folder.string(), std::strerror(errno));
  }
};

}  // namespace

const FolderSafety& system_folder_safety() {
  static const PosixFolderSafety safety;
  return safety;
}

}  // namespace vantrel::platform
