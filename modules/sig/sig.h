// Signature module: SHAKE, ML-DSA-44/65, hybrid signature framing, base64 and
// the P-256 low-S rule. Plain functions only: buffers with explicit lengths or
// NUL-terminated texts in, 1 (valid / yes / done) or 0 out, heap results that
// the caller releases with free(). No threads, no locks, no state; an
// allocation failure ends the process.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Keccak and SHAKE ------------------------------------------------------

// The 24-round permutation on 25 lanes, in place.
void keccak_f1600(uint64_t state[25]);

// SHAKE256 of a ‖ b ‖ c into out; an absent part has length 0 (its pointer
// may then be null).
void shake256_3(uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len,
                const uint8_t* b, size_t b_len, const uint8_t* c, size_t c_len);

// ---- ML-DSA (pure form, empty context) ------------------------------------

enum {
  MLDSA_SEED_BYTES = 32,
  MLDSA_RND_BYTES = 32,
  MLDSA44_PUBLIC_KEY_BYTES = 1312,
  MLDSA44_SECRET_KEY_BYTES = 2560,
  MLDSA44_SIGNATURE_BYTES = 2420,
  MLDSA65_PUBLIC_KEY_BYTES = 1952,
  MLDSA65_SIGNATURE_BYTES = 3309,
};

// Signing gives up after this many rejected attempts, so that every mask
// nonce (4 per attempt) fits in 16 bits.
enum { MLDSA44_MAX_SIGN_ATTEMPTS = 16382 };

void mldsa44_keygen_from_seed(uint8_t public_key[1312], uint8_t secret_key[2560],
                              const uint8_t seed[32]);
int mldsa44_public_key_from_seed(const uint8_t seed[32], uint8_t public_key[1312]);

// Hedged signing with caller randomness. Returns 0 (and an all-zero
// signature) only when every attempt was rejected.
int mldsa44_sign(const uint8_t seed[32], const uint8_t rnd[32], const uint8_t* message,
                 size_t message_len, uint8_t signature[2420]);

int mldsa44_verify(const uint8_t public_key[1312], const uint8_t* message, size_t message_len,
                   const uint8_t signature[2420]);
int mldsa65_verify(const uint8_t public_key[1952], const uint8_t* message, size_t message_len,
                   const uint8_t signature[3309]);

// ---- Hybrid signatures -----------------------------------------------------

enum {
  HYBRID_RELEASE_KEY_BYTES = 1984,
  HYBRID_RELEASE_SIGNATURE_BYTES = 3373,
  HYBRID_TREE_SIGNATURE_BYTES = 2484,
};

int verify_hybrid_ed25519_mldsa65(const uint8_t* key, size_t key_len, const char* context,
                                  const uint8_t* payload, size_t payload_len,
                                  const uint8_t* signature, size_t signature_len);

int verify_launcher_update(const uint8_t* key, size_t key_len, uint64_t version,
                           const uint8_t* signed_data, size_t signed_data_len,
                           const uint8_t* signature, size_t signature_len);

// The framed message that a checkout tree's hybrid note signs.
uint8_t* tree_signing_message(const char* tree_id, size_t* out_len);

// ---- P-256 low-S -----------------------------------------------------------

int p256_sig_is_low_s(const uint8_t signature[64]);
void p256_sig_normalize_low_s(uint8_t signature[64]);

// ---- Base64 (RFC 4648 standard alphabet, "=" padding) ----------------------

char* base64_encode(const uint8_t* data, size_t len);

// Lenient decoding: bits left over beside the pads are ignored.
uint8_t* base64_decode(const char* text, size_t* out_len);

// As base64_decode, but a text whose leftover bits are not zero is refused,
// so every byte string has exactly one accepted text.
uint8_t* base64_decode_strict(const char* text, size_t* out_len);

#ifdef __cplusplus
}
#endif
