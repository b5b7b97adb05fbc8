#pragma once
#include <string>
#include <string_view>

namespace vantrel::platform {

// Standard base64 with padding (RFC 4648), as data URIs carry it.
std::string base64_encode(std::string_view bytes);

}  // namespace vantrel::platform
