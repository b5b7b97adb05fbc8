// Key pairs for PKI systems: the files' formats and modes, and which
// uploaded files count as private keys.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "auth/private_key_file.h"
#include "auth/ssh_key_pair.h"
#include "file_modes.h"
#include "platform/process.h"
#include "test_support.h"

namespace vantrel::auth {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::ScopedUmask;

std::string run(const std::vector<std::string>& argv) {
  auto result = platform::run_process(argv, {});
  EXPECT_EQ(result.rc, 0) << argv[0] << ": " << result.err;
  return result.out;
}

TEST(SshKeygen, WritesAPkcs8KeyAndItsOpenSshLineWithTheirModesWhateverTheUmask) {
  ScopedUmask open_umask(0);
  testing::TempDir home;
  auto made = ssh_keygen(home.path(), "id_rsa_SandPBS", "ana_vantrel@ws1");
  ASSERT_TRUE(made.files) << made.error;
  EXPECT_EQ(made.files->private_key, home.path() / ".ssh" / "id_rsa_SandPBS");
  EXPECT_EQ(made.files->public_key, home.path() / ".ssh" / "id_rsa_SandPBS.pub");
  EXPECT_EQ(mode_of(home.path() / ".ssh"), 0700u);
  EXPECT_EQ(mode_of(made.files->private_key), 0600u);
  EXPECT_EQ(mode_of(made.files->public_key), 0644u);

  const std::string pem = testing::read_text(made.files->private_key);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e));
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EVP_PKEY_free(key);

  // OpenSSH itself derives the same public line from the private key.
  const std::string pub = testing::read_text(made.files->public_key);
  EXPECT_NE(pub.back(), '\n');
  std::string derived = run({"ssh-keygen", "-y", "-f", made.files->private_key.string()});
  derived = derived.substr(0, derived.find_first_of(" \n", 8));
  EXPECT_EQ(pub, derived + " ana_vantrel@ws1");
  EXPECT_NE(run({"ssh-keygen", "-l", "-f", made.files->public_key.string()}).find("2048 SHA256:"), std::string::npos);
}

TEST(SshKeygen, ASecondGenerationReplacesBothFilesAndNarrowsAnOpenSshFolder) {
  testing::TempDir home;
  fs::create_directories(home.path() / ".ssh");
  fs::permissions(home.path() / ".ssh", fs::perms::all);
  auto first = ssh_keygen(home.path(), key_file_name("SandPBS"), "c");
  const std::string first_pub = testing::read_text(first.files->public_key);
  auto second = ssh_keygen(home.path(), key_file_name("SandPBS"), "c");
  ASSERT_TRUE(second.files);
  EXPECT_NE(testing::read_text(second.files->public_key), first_pub);
  EXPECT_EQ(mode_of(home.path() / ".ssh"), 0700u);
  EXPECT_EQ(key_file_name(""), "id_rsa_Vantrel");
  EXPECT_FALSE(ssh_keygen(home.path(), "../escape", "c").files);
  EXPECT_FALSE(fs::exists(home.path() / "escape"));
}

TEST(PubKeyComment, IsOneWordWhateverTheNamesHold) {
  EXPECT_EQ(pub_key_comment("ana", "ws1.example.org"), "ana_vantrel@ws1.example.org");
  EXPECT_EQ(pub_key_comment("a b'$(x)", "h\n"), "a_b___x__vantrel@h_");
}

TEST(PrivateKeyFile, OnlyKeysSshCanSignInWithCount) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "ed").string()});
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret phrase", "-f", (d / "ed_locked").string()});
  run({"openssl", "genrsa", "-traditional", "-out", (d / "pkcs1").string(), "1024"});
  run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", (d / "ec").string()});
  run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-aes256", "-pass",
       "pass:phrase", "-out", (d / "pkcs8_locked").string()});
  std::string error;
  auto generated = generate_rsa_key_pair(&error);
  ASSERT_TRUE(generated) << error;
  const std::string openssh = testing::read_text(d / "ed");
  std::string truncated = openssh.substr(0, openssh.find("-----END"));
  struct Case {
    std::string name, text;
    bool is_key;
  } cases[] = {
      {"generated PKCS#8", generated->private_pem, true},
      {"OpenSSH ed25519", openssh, true},
      {"OpenSSH with a passphrase", testing::read_text(d / "ed_locked"), true},
      {"PKCS#1 RSA", testing::read_text(d / "pkcs1"), true},
      {"EC", testing::read_text(d / "ec"), true},
      {"encrypted PKCS#8", testing::read_text(d / "pkcs8_locked"), true},
      {"public line", testing::read_text(d / "ed.pub"), false},
      {"generated public line", generated->public_key, false},
      {"OpenSSH without its end", truncated, false},
      {"OpenSSH header on other base64",
       "-----BEGIN OPENSSH PRIVATE KEY-----\naGVsbG8gd29ybGQh\n-----END OPENSSH PRIVATE KEY-----\n", false},
      {"PEM header and garbage", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n", false},
      {"encrypted header alone", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n-----END ENCRYPTED PRIVATE KEY-----\n",
       false},
      {"text", "my notes\n", false},
      {"empty", "", false},
      {"a key padded past 1 MiB", generated->private_pem + std::string(kMaxPrivateKeyBytes, '\n'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_key_text(c.text), c.is_key) << c.name;
}

}  // namespace
}  // namespace vantrel::auth
