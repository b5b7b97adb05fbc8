/*
 * File helpers that report failure through their return value, apart from one wrapper that throws.
 * Atomic writing goes through a temporary file and a rename, private files and folders have their
 * modes set explicitly after creation, and opening below a folder leaves the containment check to
 * the kernel.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/text.h"

namespace vantrel::platform {
namespace {

std::string temporary_name_for(const fs::path& path) {
  // One generator per thread needs no lock; the process id and random number keep writers' names
  // apart. The name stays in the target's folder because rename cannot cross file systems.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream name;
  name << "." << path.filename().string() << ".tmp" << getpid() << "-" << std::hex << rng();
  return (path.parent_path() / name.str()).string();
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    // write may accept fewer bytes than asked, so the rest is offered again until nothing is left.
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> write_file_atomically(const fs::path& path, std::string_view content,
                                                 unsigned mode) {
  std::string temp = temporary_name_for(path);
  // O_EXCL makes a name that already exists an error, so another file or a planted link is never
  // written through.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return path.string() + ": " + std::strerror(errno);
  // umask may have narrowed the mode; secrets must never be widened by it,
  // and the state files should read as their owner intends.
  fchmod(fd, mode);
  // The data is flushed before the rename; otherwise a crash could leave the new name on
  // incomplete content.
  bool ok = write_all(fd, content) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return std::nullopt;
  saved = saved ? saved : errno;
  ::unlink(temp.c_str());
  return path.string() + ": " + std::strerror(saved);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // Only a read error on the input counts: an empty file sets the output stream's fail bit, yet
  // still returns "".
  if (in.bad()) return std::nullopt;
  return content.str();
}

bool is_plain_file_name(std::string_view name, bool allow_leading_dot) {
  if (name.empty() || name == "." || name == "..") return false;
  if (!allow_leading_dot && name.front() == '.') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::optional<fs::path> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0 && !fs::is_directory(name)) return fs::path(name);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  for (const auto& dir : split(path_env ? path_env : "/usr/bin:/bin", ':')) {
    // An empty PATH entry means the current folder to execvp; here it is skipped.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    // On a folder X_OK means permission to enter, so folders have to be ruled out separately.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace vantrel::platform

namespace vantrel::platform {

void write_file_or_throw(const fs::path& path, std::string_view content, unsigned mode) {
  if (auto error = write_file_atomically(path, content, mode)) throw std::runtime_error(*error);
}

// Works from the top down by calling itself for a missing parent. Parents that already exist keep
// their mode; those it creates get 0700, as does the last folder. The comparison with its own
// parent ends the recursion at the root.
std::optional<std::string> make_private_folder(const fs::path& path) {
  if (path.has_parent_path() && path.parent_path() != path && !fs::is_directory(path.parent_path()))
    if (auto error = make_private_folder(path.parent_path())) return error;
  // mkdir's mode passes through the umask, so the exact mode is set after.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return path.string() + ": " + std::strerror(errno);
  // EEXIST also comes back when a plain file holds the name, hence this check before the mode is
  // changed.
  if (!fs::is_directory(path)) return path.string() + ": not a folder";
  if (::chmod(path.c_str(), 0700) != 0) return path.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

int open_private_file(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  // The mode given to open applies only to a file it creates; this also narrows one that already
  // existed.
  if (fd >= 0) fchmod(fd, 0600);
  return fd;
}

std::FILE* create_private_stream(const fs::path& path) {
  int fd = open_private_file(path, O_WRONLY | O_TRUNC);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "w");
  // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only on failure must
  // it be closed here.
  if (!stream) ::close(fd);
  return stream;
}

}  // namespace vantrel::platform

namespace vantrel::platform {

int open_beneath(int dir_fd, const std::string& relative) {
#ifdef SYS_openat2
  // Zeroed because openat2 rejects a nonzero mode when no file is being created.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not hang the caller
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // Called by number through syscall, which returns -1 and sets errno as a library wrapper would;
  // an interrupted call is repeated.
  do fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
#else
  (void)dir_fd;
  (void)relative;
  // No fallback to a plain openat, which would follow ".." and links out of the folder.
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace vantrel::platform
