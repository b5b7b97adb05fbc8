/*
 * Makes an RSA key pair in memory and stores it as two files in the user's .ssh folder. ssh_keygen
 * checks the file name, makes the folder and calls generate_rsa_key_pair, which generates one
 * EVP_PKEY and renders it twice, as PEM and as an ssh-rsa line. No key file is touched until both
 * texts exist. OpenSSL objects sit in unique_ptrs so that early returns free them, and the
 * functions report failures as error text or an empty optional.
 */
#include "auth/ssh_key_pair.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace vantrel::auth {

namespace fs = std::filesystem;

namespace {

// Carries the OpenSSL free function in its type, so the unique_ptrs below need no function pointer
// passed at construction.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// Reports the oldest error in the thread's OpenSSL queue, then empties the queue so that a later
// failure does not show a stale reason. With no queued error the step is returned alone.
std::string openssl_error(const char* step) {
  unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(step) + (code ? std::string(": ") + text : std::string());
}

Pkey generate_rsa(std::string* error) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Bignum exponent(BN_new());
  if (!ctx || !exponent || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
    *error = openssl_error("cannot start RSA key generation");
    return nullptr;
  }
  if (!BN_set_word(exponent.get(), RSA_F4) || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
    *error = openssl_error("cannot set the RSA key size and exponent");
    return nullptr;
  }
  // Must start as null: EVP_PKEY_generate then allocates the key itself, and Pkey takes ownership
  // of it on return.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    *error = openssl_error("cannot generate the RSA key");
    return nullptr;
  }
  return Pkey(key);
}

std::optional<std::string> pkcs8_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) return std::nullopt;
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied by size before `bio` is destroyed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// RFC 4253 "string": a 32-bit big-endian length, then the bytes.
void append_string(std::string& blob, const std::string& bytes) {
  // For "ssh-rsa" the prefix is 00 00 00 07, written from the highest byte down.
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) blob += static_cast<char>((n >> shift) & 0xff);
  blob += bytes;
}

// RFC 4251 "mpint" of a positive number: big-endian, with a zero byte in
// front when the high bit is set so it does not read as negative.
void append_mpint(std::string& blob, const BIGNUM* number) {
  // The exponent 65537 becomes the three bytes 01 00 01. A 2048-bit modulus has its top bit set,
  // so its 256 bytes grow to 257 with the zero in front.
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  std::string text(bytes.begin(), bytes.end());
  if (!text.empty() && (static_cast<unsigned char>(text[0]) & 0x80)) text.insert(text.begin(), '\0');
  append_string(blob, text);
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a
  // terminating zero, hence the + 1: 7 bytes need 4 * 3 + 1 = 13. The count it returns leaves the
  // zero out, so the resize below drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> openssh_public_key(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e)) {
    // When only the second call fails, `n` is already allocated and has no owner yet. BN_free
    // accepts null, so the same line serves a failure of the first call.
    BN_free(n);
    return std::nullopt;
  }
  Bignum modulus(n), exponent(e);
  std::string blob;
  append_string(blob, "ssh-rsa");
  // The ssh-rsa blob has the exponent before the modulus; swapping the two gives a key that no
  // server matches.
  append_mpint(blob, exponent.get());
  append_mpint(blob, modulus.get());
  return "ssh-rsa " + base64(blob);
}

}  // namespace

std::optional<KeyPairText> generate_rsa_key_pair(std::string* error) {
  Pkey key = generate_rsa(error);
  if (!key) return std::nullopt;
  auto pem = pkcs8_pem(key.get());
  auto pub = openssh_public_key(key.get());
  if (!pem || !pub) {
    *error = openssl_error("cannot write the RSA key");
    return std::nullopt;
  }
  return KeyPairText{std::move(*pem), std::move(*pub)};
}

std::optional<std::string> create_ssh_dir(const fs::path& home) {
  return platform::make_private_folder(home / ".ssh");
}

KeygenResult ssh_keygen(const fs::path& home, const std::string& filename, const std::string& comment) {
  // The name is joined to the .ssh path below, so it is checked before any folder or key is made.
  if (!platform::is_plain_file_name(filename)) return {std::nullopt, "not a plain key file name: " + filename};
  if (auto error = create_ssh_dir(home)) return {std::nullopt, *error};
  std::string error;
  auto pair = generate_rsa_key_pair(&error);
  if (!pair) return {std::nullopt, error};
  KeyFiles files{home / ".ssh" / filename, home / ".ssh" / (filename + ".pub")};
  // The private key is written first, so the .pub file is replaced only once its private key is in
  // place.
  if (auto failed = platform::write_file_atomically(files.private_key, pair->private_pem, 0600))
    return {std::nullopt, *failed};
  if (auto failed = platform::write_file_atomically(files.public_key, pair->public_key + " " + comment, 0644))
    return {std::nullopt, *failed};
  return {files, ""};
}

std::string pub_key_comment(const std::string& local_username, const std::string& hostname) {
  std::string comment = local_username + "_vantrel@" + hostname;
  for (char& c : comment) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '.' && c != '-' && c != '@') c = '_';
  }
  return comment;
}

std::string key_file_name(const std::string& system) {
  return system.empty() ? "id_rsa_Vantrel" : "id_rsa_" + system;
}

}  // namespace vantrel::auth
