#pragma once
// A tree-signing host for tests: git through the project's child runner in a
// real repository, P-256 through OpenSSL (r ‖ s, big-endian), getrandom for
// randomness, and a classical note of the test's own making.

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sig/tree_signing.h"
#include "supervise/checkout_signer.hpp"

namespace orbel::test {

// A P-256 key pair held by OpenSSL.
class P256Key {
 public:
  P256Key();
  ~P256Key();
  P256Key(const P256Key&) = delete;
  P256Key& operator=(const P256Key&) = delete;

  // The uncompressed point: 0x04, x, y.
  std::vector<std::uint8_t> public_key() const;
  bool sign(const std::uint8_t* message, std::size_t len, std::uint8_t out[64]) const;
  bool verify(const std::uint8_t* message, std::size_t len, const std::uint8_t sig[64]) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

struct TestHost {
  explicit TestHost(std::filesystem::path repo_dir, std::uint32_t host_kind = 0);

  std::filesystem::path repo;
  std::filesystem::path home;  // HOME for git, inside the test's folder
  std::uint32_t kind;

  // What the signer said.
  std::vector<std::string> infos;
  std::vector<std::string> errors;
  std::vector<std::vector<std::string>> git_calls;

  // Knobs.
  bool git_can_run = true;
  std::string unrunnable_subcommand;  // git can't run for this one only
  bool key_ops = true;       // false: the four key operations are absent
  int install_keys_result = 2;
  bool classical_sign_fails = false;
  std::string last_error_text = "the key store is locked";
  // When set, errors also land here, as the launcher's host does it.
  SigningErrorBuffer* error_buffer = nullptr;
  // A git subcommand whose run is replaced by this exit code and error text.
  std::string fake_subcommand;
  std::int64_t fake_exit = 0;
  std::string fake_err;

  P256Key p256;
  std::uint8_t seed[32] = {};

  TreeSigningHost host();

  // git in the repository; its trimmed standard output. Fails the test on a
  // non-zero exit.
  std::string git(const std::vector<std::string>& args) const;
  std::vector<std::uint8_t> mldsa_public_key() const;
  std::vector<std::uint8_t> record_keys() const;  // p256 ‖ ML-DSA-44 public key
  std::filesystem::path record_path() const;
  std::string classical_note(const std::string& tree) const { return "classical " + tree; }
};

// A repository with one commit of a few files.
std::filesystem::path make_repo(const std::filesystem::path& dir);

}  // namespace orbel::test
