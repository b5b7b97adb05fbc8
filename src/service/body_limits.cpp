#include "service/body_limits.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vantrel::service {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// A few fields of JSON: names, paths, a system and a queue.
constexpr size_t kSmallJson = 64 * kKiB;
// A whole form: a job's fields and script, a plugin with its icon, the
// settings, a cache entry.
constexpr size_t kForm = 1 * kMiB;

struct RouteLimit {
  const char* path;
  size_t limit;
};

// Routes whose bodies are not small JSON; every other route takes kSmallJson.
constexpr std::array kRouteLimits = {
    RouteLimit{"/logstream/upload", kMaxRequestBody},
    // Checked by read_capped_upload as the body arrives, which answers the
    // browser with the reason instead of cutting the connection.
    RouteLimit{"/plugins/editor/upload-and-convert-image", kMaxRequestBody},
    RouteLimit{"/auth/pki/upload-private-key-file", kMaxRequestBody},
    RouteLimit{"/submit-job", kForm},
    RouteLimit{"/plugins/editor/save-plugin", kForm},
    RouteLimit{"/save-user-settings", kForm},
    RouteLimit{"/save-system-settings", kForm},
    RouteLimit{"/update-cache", kForm},
    RouteLimit{"/edit-cache", kForm},
    RouteLimit{"/add-plugin-to-existing-job", kForm},
};

std::string size_text(size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} KiB", bytes / kKiB);
}

}  // namespace

size_t body_limit_of(const std::string& path) {
  for (const RouteLimit& route : kRouteLimits)
    if (path == route.path) return route.limit;
  return kSmallJson;
}

std::optional<std::string> body_too_large(const std::string& method, const std::string& path,
                                          std::optional<uint64_t> content_length) {
  if (!content_length) return std::nullopt;
  const size_t limit = body_limit_of(path);
  if (*content_length <= limit) return std::nullopt;
  return fmt::format("The request body ({} bytes) is larger than the {} that {} {} takes.", *content_length,
                     size_text(limit), method, path);
}

}  // namespace vantrel::service
