#pragma once
#include <string>

namespace vantrel::launcher {

// The 62 characters of generated application passwords.
inline constexpr const char* LETTERS_AND_DIGITS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A version-4 UUID in its 36-character text form.
std::string random_uuid4();

// `length` characters drawn uniformly from LETTERS_AND_DIGITS with the
// system's cryptographic random source.
std::string random_password(size_t length = 8);

}  // namespace vantrel::launcher
