/*
 * Hands out random codes that each bring back their payload once. Issuing stores the code with its
 * payload and expiry; taking finds it, removes it and returns the payload. Both hold the one mutex
 * and first drop expired entries, so no timer is needed.
 */
#include "service/one_time_codes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace vantrel::service {
namespace {

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no random source for a one-time code");
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    // High half first: byte 0xaf becomes 'a' then 'f', so 16 bytes give 32 characters.
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

bool same_code(const std::string& known, std::string_view candidate) {
  return known.size() == candidate.size() && CRYPTO_memcmp(known.data(), candidate.data(), known.size()) == 0;
}

}  // namespace

OneTimeCodes::OneTimeCodes(std::chrono::seconds lifetime, Clock now)
    : lifetime_(lifetime), now_(std::move(now)) {}

std::string OneTimeCodes::issue(std::string payload) {
  // Drawn before locking, so a failing random source throws with nothing stored.
  std::string code = random_hex(16);
  std::lock_guard lock(mutex_);
  forget_expired();
  live_.push_back({code, std::move(payload), now_() + lifetime_});
  return code;
}

std::optional<std::string> OneTimeCodes::take(std::string_view code) {
  std::lock_guard lock(mutex_);
  forget_expired();
  // Every live code is compared in full, so the time taken says nothing
  // about which prefix matched.
  auto found = live_.end();
  for (auto it = live_.begin(); it != live_.end(); ++it)
    if (same_code(it->code, code)) found = it;
  if (code.empty() || found == live_.end()) return std::nullopt;
  // Moved out before erase destroys the entry.
  std::string payload = std::move(found->payload);
  live_.erase(found);
  return payload;
}

void OneTimeCodes::forget_expired() {
  const auto now = now_();
  // The end is exclusive: with a 60 s lifetime, a code issued at 0 s is gone at 60 s.
  auto expired = [now](const Entry& e) { return e.expires <= now; };
  live_.erase(std::remove_if(live_.begin(), live_.end(), expired), live_.end());
}

}  // namespace vantrel::service
