/*
 * Issues random one-time codes and redeems them. Live codes sit in one list under a mutex, and
 * both issuing and redeeming first drop the expired ones, so no timer is needed and a code past
 * its lifetime cannot match.
 */
#include "service/sign_in_codes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace vantrel::service {
namespace {

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no random source for a sign-in code");
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", so 16 bytes make a code of 32
  // characters.
  for (unsigned char b : raw) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// The sizes are compared first because CRYPTO_memcmp reads known.size() bytes from both sides and
// would run past a shorter candidate.
bool same_code(const std::string& known, std::string_view candidate) {
  return known.size() == candidate.size() && CRYPTO_memcmp(known.data(), candidate.data(), known.size()) == 0;
}

}  // namespace

SignInCodes::SignInCodes(std::chrono::seconds lifetime, Clock now)
    : lifetime_(lifetime), now_(std::move(now)) {}

std::string SignInCodes::issue() {
  std::string code = random_hex(16);
  std::lock_guard lock(mutex_);
  forget_expired();
  live_.push_back({code, now_() + lifetime_});
  return code;
}

bool SignInCodes::redeem(std::string_view code) {
  std::lock_guard lock(mutex_);
  forget_expired();
  // Every live code is compared in full, so the time taken says nothing
  // about which prefix matched.
  auto found = live_.end();
  for (auto it = live_.begin(); it != live_.end(); ++it)
    if (same_code(it->code, code)) found = it;
  if (code.empty() || found == live_.end()) return false;
  live_.erase(found);
  return true;
}

void SignInCodes::forget_expired() {
  const auto now = now_();
  auto expired = [now](const Entry& e) { return e.expires <= now; };
  live_.erase(std::remove_if(live_.begin(), live_.end(), expired), live_.end());
}

}  // namespace vantrel::service
