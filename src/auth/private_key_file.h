#pragma once
#include <string_view>

namespace vantrel::auth {

// The most an uploaded private key may hold; a real key is a few KiB.
inline constexpr size_t kMaxPrivateKeyBytes = 1024 * 1024;

// Whether `text` is a private key that ssh can sign in with: a PEM private
// key OpenSSL reads without a passphrase (PKCS#8, or the older RSA, DSA and
// EC forms), an encrypted one (its passphrase is the user's business), or
// an OpenSSH key block ("BEGIN OPENSSH PRIVATE KEY") whose body decodes to
// the "openssh-key-v1" format. Public keys, certificates and anything else
// are not. Texts over kMaxPrivateKeyBytes never are.
bool is_private_key_text(std::string_view text);

}  // namespace vantrel::auth
