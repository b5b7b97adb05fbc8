#pragma once
#include <string>
#include <string_view>

namespace vantrel::service {

// The secret of one start: 256 random bits as hex. A browser tab gets it as
// a cookie in exchange for a one-time code; scripts read the token file.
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

inline constexpr const char* kTokenCookie = "vantrel_token";
inline constexpr const char* kTokenHeader = "X-Vantrel-Token";

}  // namespace vantrel::service
