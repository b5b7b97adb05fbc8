#include "service/static_files.h"

#include <map>

#include "platform/text.h"

namespace vantrel::service {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_static_file(const fs::path& root, const std::string& relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos)
    return std::nullopt;
  for (const auto& part : platform::split(relative, '/'))
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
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

}  // namespace vantrel::service
