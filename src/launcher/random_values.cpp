/*
 * Draws bytes from OpenSSL's random source and turns them into identifiers and passwords; when the
 * source fails, it throws rather than return weaker text.
 */
#include "launcher/random_values.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace vantrel::launcher {
namespace {

unsigned char random_byte() {
  unsigned char b = 0;
  if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("no random source");
  return b;
}

}  // namespace

std::string random_uuid4() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random source");
  // The high bits of two bytes are fixed for version and variant: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF below.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[raw[i] >> 4];
    text += digits[raw[i] & 15];
  }
  return text;
}

std::string random_password(size_t length) {
  const size_t alphabet = std::strlen(LETTERS_AND_DIGITS);  // 62
  std::string password;
  while (password.size() < length) {
    // Rejection keeps every character equally likely: 248 = 4 * 62.
    const unsigned char b = random_byte();
    // A byte of 200 gives index 14, the letter o; 250 is dropped and another drawn.
    if (b < 248) password += LETTERS_AND_DIGITS[b % alphabet];
  }
  return password;
}

}  // namespace vantrel::launcher
