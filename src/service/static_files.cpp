/*
 * Finds files under one folder by relative name and returns their bytes with a Content-Type. A
 * lookup checks the name's spelling, opens the file beneath the folder's descriptor and hands it
 * to from_descriptor; when that open cannot decide, resolve_static_file checks the real path
 * instead. The cache is consulted only once the file is open, so a hit saves the read but not the
 * open and fstat. One mutex guards the folder descriptor and the cache, and is not held while a
 * file is read.
 */
#include "service/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/files.h"
#include "platform/text.h"

namespace vantrel::service {

namespace fs = std::filesystem;

namespace {

// Judges the spelling alone, without touching the disk: "css/../a.css" is refused though it would
// stay inside, while "a..b" passes.
bool is_plain_relative_name(const std::string& relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos)
    return false;
  for (const auto& part : platform::split(relative, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

std::optional<std::string> read_descriptor(int fd, off_t size_hint) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size_hint));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// Closes the descriptor on every way out of a lookup.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<fs::path> resolve_static_file(const fs::path& root, const std::string& relative) {
  if (!is_plain_relative_name(relative)) return std::nullopt;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // Compares whole path parts, not characters: with the root /srv/ui, the file /srv/ui-old/a
  // differs at the part "ui" and is refused, though its text begins like the root's.
  auto [root_end, file_it] = std::mismatch(real_root.begin(), real_root.end(), file.begin(), file.end());
  if (root_end != real_root.end()) return std::nullopt;
  return file;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}};
  auto it = kTypes.find(platform::to_lower(file.extension().string()));
  return it != kTypes.end() ? it->second : "application/octet-stream";
}

StaticFiles::StaticFiles(fs::path root) : root_(std::move(root)) {}

StaticFiles::~StaticFiles() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

// Opened lazily, so a folder that appears after start-up is still served.
int StaticFiles::root_fd() {
  std::lock_guard lock(mutex_);
  if (root_fd_ < 0) root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return root_fd_;
}

std::optional<StaticFile> StaticFiles::find(const std::string& relative) {
  if (!is_plain_relative_name(relative)) return std::nullopt;
  int dir = root_fd();
  if (dir < 0) return std::nullopt;
  // The errno of a failed open is read further down, so nothing that may change it can come
  // between.
  Descriptor file{platform::open_beneath(dir, relative)};
  if (file.fd >= 0) return from_descriptor(file.fd, relative);
  // The kernel refuses absolute links even when they point back inside, and
  // some systems cannot check in one call: decide those the long way.
  if (errno == EXDEV || errno == ENOSYS || errno == EAGAIN) return find_slowly(relative);
  return std::nullopt;
}

std::optional<StaticFile> StaticFiles::find_slowly(const std::string& relative) {
  auto path = resolve_static_file(root_, relative);
  if (!path) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since it was resolved;
  // from_descriptor then refuses it.
  Descriptor file{::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return std::nullopt;
  return from_descriptor(file.fd, relative);
}

std::optional<StaticFile> StaticFiles::from_descriptor(int fd, const std::string& relative) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  // Taken before the read: if the file changes meanwhile, the stored version is the older one and
  // the next lookup reads again.
  Version version{facts.st_dev, facts.st_ino, facts.st_size,
                  facts.st_mtim.tv_sec * 1000000000LL + facts.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(relative);
    if (it != cache_.end() && it->second.version == version) return it->second.file;
  }
  auto bytes = read_descriptor(fd, facts.st_size);
  if (!bytes) return std::nullopt;
  StaticFile answer{std::make_shared<const std::string>(std::move(*bytes)), content_type_for(relative)};
  // Two threads may read the same file at once; the later one replaces the entry, and answers
  // already handed out keep their bytes through the shared_ptr.
  std::lock_guard lock(mutex_);
  // A file of exactly 1048576 bytes is still cached; a larger one drops the entry left from when
  // it was smaller.
  if (version.size <= kCachedFileLimit) cache_[relative] = Entry{version, answer};
  else cache_.erase(relative);
  return answer;
}

}  // namespace vantrel::service
