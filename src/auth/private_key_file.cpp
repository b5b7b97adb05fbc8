#include "auth/private_key_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>
#include <string>

namespace vantrel::auth {

namespace {

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};

// A passphrase callback that gives none: an encrypted key is then
// recognised by its header instead of being decrypted here.
int no_passphrase(char*, int, int, void*) { return -1; }

bool openssl_reads_private_key(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
  ERR_clear_error();
  if (!key) return false;
  EVP_PKEY_free(key);
  return true;
}

// An encrypted PEM private key: a well-formed PEM block of an encrypted
// PKCS#8 key, or of an older form whose headers say it is encrypted.
bool is_encrypted_pem_private_key(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  const bool read = PEM_read_bio(bio.get(), &name, &header, &data, &size) == 1;
  ERR_clear_error();
  bool encrypted = false;
  if (read && size > 0) {
    const std::string kind = name, headers = header;
    encrypted = kind == "ENCRYPTED PRIVATE KEY" ||
                (kind.ends_with("PRIVATE KEY") && headers.find("Proc-Type: 4,ENCRYPTED") != std::string::npos);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return encrypted;
}

bool is_openssh_private_key(std::string_view text) {
  const size_t begin = text.find(kOpenSshBegin);
  if (begin == std::string_view::npos) return false;
  const size_t body = begin + kOpenSshBegin.size();
  const size_t end = text.find(kOpenSshEnd, body);
  if (end == std::string_view::npos) return false;
  std::string base64;
  for (char c : text.substr(body, end - body))
    if (!std::isspace(static_cast<unsigned char>(c))) base64 += c;
  if (base64.empty() || base64.size() % 4 != 0) return false;
  std::string decoded(base64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  return n >= static_cast<int>(kOpenSshMagic.size()) && decoded.compare(0, kOpenSshMagic.size(), kOpenSshMagic) == 0;
}

}  // namespace

bool is_private_key_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxPrivateKeyBytes) return false;
  return is_openssh_private_key(text) || is_encrypted_pem_private_key(text) || openssl_reads_private_key(text);
}

}  // namespace vantrel::auth
