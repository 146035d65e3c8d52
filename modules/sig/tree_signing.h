// Tree signing: records in a checkout's git repository that this install
// signed a commit's tree. Two notes per commit: a classical one that the host
// makes, and a hybrid one (P-256 then ML-DSA-44 over the framed tree message).
// A record file in the repository's common git folder names the keys whose
// hybrid notes count for that checkout.
//
// The signer keeps no state and reaches git, files, keys and messages only
// through the host's callbacks. Heap buffers pass with malloc/free in both
// directions: the signer frees what the host returns and the host frees what
// the signer returns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TREE_SIGNING_NOEXCEPT noexcept
extern "C" {
#else
#define TREE_SIGNING_NOEXCEPT
#endif

enum {
  TREE_SIGNING_P256_PUBLIC_KEY_BYTES = 65,
  TREE_SIGNING_P256_SIGNATURE_BYTES = 64,
  // The P-256 public key, then the ML-DSA-44 public key.
  TREE_SIGNING_RECORD_KEY_BYTES = 65 + 1312,
};

// One git run. Both texts are heap texts (or null, read as empty); the signer
// frees them.
typedef struct TreeSigningGitResult {
  int64_t exit_code;
  char* out;
  char* err;
} TreeSigningGitResult;

typedef struct TreeSigningHost {
  void* user;
  // 0, 1 or 2: selects the small differences in wording and in how a git run
  // that could not start is judged.
  uint32_t kind;
  // Joins the record file's name to the git folder.
  char path_separator;

  // Runs git in the checkout. args: NULL-terminated, starting with the git
  // subcommand. env: NULL-terminated "NAME=value" texts, or null to keep the
  // host's environment. Returns 0 when git ran (whatever its exit code).
  int (*run_git)(void* user, const char* const* args, const char* const* env,
                 TreeSigningGitResult* result);
  char* (*classical_sign)(void* user, const char* tree_id);
  int (*classical_verify)(void* user, const char* tree_id, const char* note);
  void (*info)(void* user, const char* message);
  void (*error)(void* user, const char* message);
  // May be null. The text stays the host's.
  const char* (*last_error)(void* user);
  // The file's bytes with a NUL after them, in a heap buffer, or null.
  uint8_t* (*read_file)(void* user, const char* path, size_t* len);
  int (*write_file)(void* user, const char* path, const uint8_t* data, size_t len);
  int (*file_exists)(void* user, const char* path);

  // The key operations; all four present or the hybrid note is neither made
  // nor verified. install_keys returns 2 when it filled both keys, another
  // positive number when only the P-256 public key is there, 0 or less when
  // this install has no keys.
  int (*install_keys)(void* user, uint8_t p256_public_key[65], uint8_t mldsa44_seed[32]);
  // 64 bytes: r then s, each big-endian. Returns 1 on success.
  int (*p256_sign)(void* user, const uint8_t* message, size_t message_len,
                   uint8_t signature[64]);
  int (*p256_verify)(void* user, const uint8_t* message, size_t message_len,
                     const uint8_t signature[64]);
  int (*random)(void* user, uint8_t out[32]);
} TreeSigningHost;

// Signs the tree of a clean HEAD (which must be `expected_commit` when that is
// given and not empty). Returns HEAD's id in a heap text, or null after the
// failure was reported through the host.
char* sign_head_tree(const TreeSigningHost* host, const char* expected_commit) TREE_SIGNING_NOEXCEPT;

// Signs a named commit's tree ahead of a move onto it. Returns the resolved
// commit id in a heap text, or null.
char* sign_commit_tree(const TreeSigningHost* host, const char* commit) TREE_SIGNING_NOEXCEPT;

// 1 signed, 0 not signed, -1 error.
int verify_commit_tree(const TreeSigningHost* host, const char* commit_id,
                       const char* tree_id) TREE_SIGNING_NOEXCEPT;

#ifdef __cplusplus
}
#endif
