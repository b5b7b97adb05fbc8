#pragma once
#include <string>
#include <string_view>

namespace vantrel::service {

// The secret of one start: 256 random bits as hex. A browser tab gets it in
// exchange for a one-time code and keeps it for itself; scripts read the
// token file. Both send it as the X-Vantrel-Token header.
class ApiToken {
 public:
  ApiToken();  // draws a fresh token
  explicit ApiToken(std::string hex) : hex_(std::move(hex)) {}

  const std::string& hex() const { return hex_; }
  // Constant-time comparison.
  bool matches(std::string_view candidate) const;

 private:
  std::string hex_;
};

// The cookie older versions kept the token in; a browser that still has it
// is told to drop it.
inline constexpr const char* kTokenCookie = "vantrel_token";
inline constexpr const char* kTokenHeader = "X-Vantrel-Token";

}  // namespace vantrel::service
