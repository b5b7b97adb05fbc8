#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::service {

// The largest request body the API server reads at all (the library's own
// check, before any route): an uploaded log file is the largest body the
// browser sends.
inline constexpr size_t kMaxRequestBody = 32 * 1024 * 1024;

// The body a route takes: most routes read a few fields of JSON, so a body
// far beyond that is refused before it is read. Uploads have their own
// limits (read_capped_upload), checked as they are read.
size_t body_limit_of(const std::string& path);

// The refusal (status 413) of a request whose declared Content-Length is
// larger than its route takes; nothing when it may be read. A body sent
// without a length is held to kMaxRequestBody by the server.
std::optional<std::string> body_too_large(const std::string& method, const std::string& path,
                                          std::optional<uint64_t> content_length);

}  // namespace vantrel::service
