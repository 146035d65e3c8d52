/*
 * Lets the tree signer run against a real repository while a test steers how its host behaves.
 * TestHost::host() fills a table of C callbacks with the free functions below and stores the
 * object's address as user, which self() turns back into the TestHost. Callbacks read the object's
 * knobs when they are called and append what the signer asked and said to its lists. The object
 * therefore has to outlive the table and stay at the same address.
 */
#include "integration/tree-signing/test_host.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/core_names.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "sig/sig.h"

namespace orbel::test {

namespace {

// The added terminator makes the copy usable as a C string, while bytes with inner NULs survive
// for callers that also pass a length. The block comes from malloc, so it must be released with
// free, not delete.
char* heap_copy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

TestHost& self(void* user) { return *static_cast<TestHost*>(user); }

void host_error(void* user, const char* message);

// HOME inside the test's folder and GIT_CONFIG_NOSYSTEM keep the machine's own git settings out of
// the results, and LC_ALL=C keeps git's messages untranslated. A null extra counts as an empty
// list.
std::vector<std::string> git_env(const TestHost& h, const char* const* extra) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + h.home.string(),
                                  "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
  for (; extra && *extra; ++extra) env.emplace_back(*extra);
  return env;
}

platform::ChildResult run_git_child(const TestHost& h, const std::vector<std::string>& args,
                                    const char* const* extra_env) {
  platform::ChildSpec spec;
  spec.argv = {"/usr/bin/git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = git_env(h, extra_env);
  spec.cwd = h.repo;
  auto result = platform::run_child(spec);
  // A child that can't be run marks the test as failed but doesn't stop it: callers carry on with
  // a default result.
  if (!result) {
    ADD_FAILURE() << result.error().text;
    return {};
  }
  return *result;
}

int host_run_git(void* user, const char* const* args, const char* const* env,
                 TreeSigningGitResult* result) {
  TestHost& h = self(user);
  std::vector<std::string> list;
  for (; *args; ++args) list.emplace_back(*args);
  // Logged before the knobs are looked at, so refused and faked calls are in the list too. An
  // empty list proves that git was never asked.
  h.git_calls.push_back(list);
  // Both subcommand knobs compare the first argument alone, so a call that puts options such as -c
  // ahead of the subcommand isn't matched.
  if (!h.git_can_run || list.front() == h.unrunnable_subcommand) {
    host_error(user, "git: can't run");
    // -1 means git didn't run at all. A run that exits non-zero still returns 0 and reports
    // through exit_code.
    return -1;
  }
  if (!h.fake_subcommand.empty() && list.front() == h.fake_subcommand) {
    result->exit_code = h.fake_exit;
    result->err = heap_copy(h.fake_err);
    return 0;  // out left null: the signer reads it as empty
  }
  const platform::ChildResult child = run_git_child(h, list, env);
  result->exit_code = child.status.as_code();
  result->out = heap_copy(child.out);
  result->err = heap_copy(child.err);
  return 0;
}

// Failure is a bare null with nothing logged, which lets a test see how a silent callback failure
// is worded.
char* host_classical_sign(void* user, const char* tree) {
  TestHost& h = self(user);
  if (h.classical_sign_fails) return nullptr;
  return heap_copy(h.classical_note(tree));
}

int host_classical_verify(void* user, const char* tree, const char* note) {
  // Trimmed because git ends the note it prints with a newline.
  return trim_whitespace(note) == self(user).classical_note(tree) ? 1 : 0;
}

void host_info(void* user, const char* message) { self(user).infos.emplace_back(message); }
void host_error(void* user, const char* message) {
  TestHost& h = self(user);
  h.errors.emplace_back(message);
  if (h.error_buffer) h.error_buffer->set(message);
}
// The pointer is borrowed from last_error_text and goes stale when that string changes.
const char* host_last_error(void* user) { return self(user).last_error_text.c_str(); }

// An empty file gives a non-null pointer with length 0, so it stays distinct from one that can't
// be opened, which gives null.
std::uint8_t* host_read_file(void*, const char* path, std::size_t* len) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  *len = bytes.size();
  return reinterpret_cast<std::uint8_t*>(heap_copy(bytes));
}

int host_write_file(void*, const char* path, const std::uint8_t* data, std::size_t len) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(len));
  return out.good() ? 0 : -1;
}

int host_file_exists(void*, const char* path) { return std::filesystem::exists(path) ? 1 : 0; }

// At 0 or below nothing is written, 1 gives the P-256 public key alone, and 2 gives the ML-DSA
// seed as well.
int host_install_keys(void* user, std::uint8_t p256_public[65], std::uint8_t seed[32]) {
  TestHost& h = self(user);
  if (h.install_keys_result <= 0) return h.install_keys_result;
  const auto pub = h.p256.public_key();
  std::memcpy(p256_public, pub.data(), 65);
  if (h.install_keys_result == 2) std::memcpy(seed, h.seed, 32);
  return h.install_keys_result;
}

int host_p256_sign(void* user, const std::uint8_t* message, std::size_t len, std::uint8_t sig[64]) {
  return self(user).p256.sign(message, len, sig) ? 1 : 0;
}

int host_p256_verify(void* user, const std::uint8_t* message, std::size_t len,
                     const std::uint8_t sig[64]) {
  return self(user).p256.verify(message, len, sig) ? 1 : 0;
}

int host_random(void*, std::uint8_t out[32]) {
  // getrandom may return -1 or a short count, so anything but the full 32 bytes is a failure.
  return getrandom(out, 32, 0) == 32 ? 1 : 0;
}

}  // namespace

// Each object gets a fresh random key, so two TestHosts differ in their P-256 keys.
P256Key::P256Key() { key_ = EVP_EC_gen("P-256"); }
P256Key::~P256Key() { EVP_PKEY_free(key_); }

std::vector<std::uint8_t> P256Key::public_key() const {
  std::vector<std::uint8_t> out(65);
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(),
                                  &len);
  out.resize(len);
  return out;
}

// OpenSSL returns DER of varying length, at most 72 bytes for P-256. It is unpacked into r and s,
// each left-padded to 32 bytes so that a short number keeps its place. s isn't normalised and may
// lie in the upper half of its range.
bool P256Key::sign(const std::uint8_t* message, std::size_t len, std::uint8_t out[64]) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint8_t der[80];
  std::size_t der_len = sizeof der;
  const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
                  EVP_DigestSign(ctx, der, &der_len, message, len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return false;
  const std::uint8_t* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (sig == nullptr) return false;
  const bool packed = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32) == 32 &&
                      BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  return packed;
}

bool P256Key::verify(const std::uint8_t* message, std::size_t len, const std::uint8_t sig[64]) const {
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  // set0 hands both numbers to ecdsa, so freeing it frees them too.
  ECDSA_SIG_set0(ecdsa, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
  std::uint8_t* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(ecdsa, &der);
  ECDSA_SIG_free(ecdsa);
  if (der_len <= 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len), message, len) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TestHost::TestHost(std::filesystem::path repo_dir, std::uint32_t host_kind)
    : repo(std::move(repo_dir)), home(repo.parent_path() / "home"), kind(host_kind) {
  std::filesystem::create_directories(home);
  // The same seed, 0x40 to 0x5F, for every TestHost: they all share one ML-DSA key.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
}

TreeSigningHost TestHost::host() {
  // Zeroed first, so with key_ops off the four key callbacks stay null. kind and key_ops are
  // copied into the table here, so changing them later needs a new call to host().
  TreeSigningHost h{};
  h.user = this;
  h.kind = kind;
  h.path_separator = '/';
  h.run_git = host_run_git;
  h.classical_sign = host_classical_sign;
  h.classical_verify = host_classical_verify;
  h.info = host_info;
  h.error = host_error;
  h.last_error = host_last_error;
  h.read_file = host_read_file;
  h.write_file = host_write_file;
  h.file_exists = host_file_exists;
  if (key_ops) {
    h.install_keys = host_install_keys;
    h.p256_sign = host_p256_sign;
    h.p256_verify = host_p256_verify;
    h.random = host_random;
  }
  return h;
}

std::string TestHost::git(const std::vector<std::string>& args) const {
  const platform::ChildResult child = run_git_child(*this, args, nullptr);
  EXPECT_EQ(child.status.as_code(), 0) << "git " << args.front() << ": " << child.err;
  return std::string(trim_whitespace(child.out));
}

std::vector<std::uint8_t> TestHost::mldsa_public_key() const {
  std::vector<std::uint8_t> pub(MLDSA44_PUBLIC_KEY_BYTES);
  mldsa44_public_key_from_seed(seed, pub.data());
  return pub;
}

// The P-256 point takes the first 65 bytes and the ML-DSA key follows; tests swap one half by
// relying on this order.
std::vector<std::uint8_t> TestHost::record_keys() const {
  std::vector<std::uint8_t> keys = p256.public_key();
  const auto ml = mldsa_public_key();
  keys.insert(keys.end(), ml.begin(), ml.end());
  return keys;
}

std::filesystem::path TestHost::record_path() const {
  return repo / ".git" / "tree-signing-hybrid";
}

std::filesystem::path make_repo(const std::filesystem::path& dir) {
  const std::filesystem::path repo = dir / "checkout";
  std::filesystem::create_directories(repo);
  // Used just to run git with the isolated HOME, which has no identity; hence the -c user settings
  // on the commit.
  TestHost setup(repo);
  setup.git({"init", "-q", "-b", "main"});
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt"}) {
    std::ofstream(repo / name) << name << "\n";
  }
  setup.git({"add", "."});
  setup.git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m",
             "first"});
  return repo;
}

}  // namespace orbel::test
