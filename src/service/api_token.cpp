/*
 * Draws the random API token and compares candidates with it.
 */
#include "service/api_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vantrel::service {

ApiToken::ApiToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for the API token");
  static const char* digits = "0123456789abcdef";
  for (unsigned char b : bytes) {
    // High four bits first: 0xa7 gives "a7", so 32 bytes make 64 digits.
    hex_ += digits[b >> 4];
    hex_ += digits[b & 15];
  }
}

bool ApiToken::matches(std::string_view candidate) const {
  // Sizes are compared first because CRYPTO_memcmp reads hex_.size() bytes from both; an empty
  // token matches nothing.
  return candidate.size() == hex_.size() && !hex_.empty() &&
         CRYPTO_memcmp(candidate.data(), hex_.data(), hex_.size()) == 0;
}

}  // namespace vantrel::service
