#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::auth {

// A new RSA key pair as the two texts its files hold.
struct KeyPairText {
  std::string private_pem;  // unencrypted PKCS#8 PEM ("BEGIN PRIVATE KEY")
  std::string public_key;   // "ssh-rsa <base64 of the RFC 4253 blob>", no comment
};

// Generates an RSA key of 2048 bits with public exponent 65537 through
// OpenSSL's EVP interface. Nothing on failure, with the reason in `error`.
std::optional<KeyPairText> generate_rsa_key_pair(std::string* error);

// The files of one generated pair.
struct KeyFiles {
  std::filesystem::path private_key;
  std::filesystem::path public_key;
};

// Either the files, or why they could not be made.
struct KeygenResult {
  std::optional<KeyFiles> files;
  std::string error;
};

// Makes <home>/.ssh an owner-only (0700) folder. Returns the error text on
// failure.
std::optional<std::string> create_ssh_dir(const std::filesystem::path& home);

// Generates a pair and writes <home>/.ssh/<filename> (the private key,
// created 0600) and <home>/.ssh/<filename>.pub (the public key, a blank
// and `comment`, no final line feed, 0644), each atomically, replacing
// files of the same names. `filename` must be a plain file name.
KeygenResult ssh_keygen(const std::filesystem::path& home, const std::string& filename, const std::string& comment);

// "<local login name>_vantrel@<host name>": how this workstation's key is
// told apart in a remote authorized_keys. Characters that a user or host
// name never holds become "_", so the comment is one word for the remote
// shell and awk alike.
std::string pub_key_comment(const std::string& local_username, const std::string& hostname);

// The file name of a system's generated key: "id_rsa_<system>", or
// "id_rsa_Vantrel" without a system.
std::string key_file_name(const std::string& system);

}  // namespace vantrel::auth
