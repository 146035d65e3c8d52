// Hybrid signatures: one framed message signed by a classical and an ML-DSA
// key; valid only when both halves verify.

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sig/checked_malloc.h"
#include "sig/ed25519.h"
#include "sig/sig.h"

using orbel::sig::checked_malloc;

namespace {

// Checks hybrid release signatures and prepares the data for hybrid tree signatures. Messages are
// framed with a magic, an algorithm name and a context, so a signature made for one purpose does
// not fit another. The two release entry points meet in one routine that validates its arguments,
// builds the frame, and runs Ed25519 and ML-DSA-65 over the same bytes. For trees, the code builds
// the framed message and offers P-256 helpers that test for and produce a low s value.
constexpr std::string_view frame_magic = "pelora-hybrid-sig-v1";
constexpr std::string_view release_algorithm = "ed25519+mldsa65";
constexpr std::string_view tree_algorithm = "p256+mldsa44";
constexpr const char* release_context = "pelora-launcher-release";
constexpr std::string_view tree_context = "pelora-launcher-tree";
constexpr std::string_view update_payload_text = "pelora-launcher-update\n";
constexpr std::string_view tree_payload_text = "pelora-tree-v1\n";
constexpr size_t ed25519_key_bytes = 32;
constexpr size_t ed25519_signature_bytes = 64;
constexpr size_t update_prefix_buffer = 64;

// Keys and signatures are plain concatenations with the classical half first. verify_release_parts
// finds the ML-DSA half by these offsets, so the sizes must add up.
static_assert(HYBRID_RELEASE_KEY_BYTES == ed25519_key_bytes + MLDSA65_PUBLIC_KEY_BYTES);
static_assert(HYBRID_RELEASE_SIGNATURE_BYTES == ed25519_signature_bytes + MLDSA65_SIGNATURE_BYTES);
static_assert(HYBRID_TREE_SIGNATURE_BYTES == 64 + MLDSA44_SIGNATURE_BYTES);

// magic 0 algorithm 0 context 0 payload, in a new heap buffer.
uint8_t* frame_message(std::string_view algorithm, std::string_view context,
                       const uint8_t* payload_a, size_t a_len, const uint8_t* payload_b,
                       size_t b_len, size_t* out_len) {
  // The magic, the algorithm names and the contexts contain no zero byte, so the first three zeros
  // mark where the payload starts, even if the payload has zeros of its own.
  const size_t len = frame_magic.size() + 1 + algorithm.size() + 1 + context.size() + 1 + a_len + b_len;
  uint8_t* msg = static_cast<uint8_t*>(checked_malloc(len));
  uint8_t* p = msg;
  auto put = [&p](const void* src, size_t n) {
    // An absent part arrives as null with length 0, and memcpy must not be given a null pointer
    // even then.
    if (n) std::memcpy(p, src, n);
    p += n;
  };
  const uint8_t zero = 0;
  put(frame_magic.data(), frame_magic.size());
  put(&zero, 1);
  put(algorithm.data(), algorithm.size());
  put(&zero, 1);
  put(context.data(), context.size());
  put(&zero, 1);
  put(payload_a, a_len);
  put(payload_b, b_len);
  *out_len = len;
  return msg;
}

int verify_release_parts(const uint8_t* key, size_t key_len, const char* context,
                         const uint8_t* payload_a, size_t a_len, const uint8_t* payload_b,
                         size_t b_len, const uint8_t* signature, size_t signature_len) {
  if (key == nullptr || signature == nullptr || context == nullptr) return 0;
  if ((payload_a == nullptr && a_len != 0) || (payload_b == nullptr && b_len != 0)) return 0;
  if (key_len != HYBRID_RELEASE_KEY_BYTES || signature_len != HYBRID_RELEASE_SIGNATURE_BYTES)
    return 0;
  if (!orbel::sig::ed25519_public_key_is_canonical(key)) return 0;
  if (context[0] == '\0') return 0;

  size_t msg_len = 0;
  uint8_t* msg = frame_message(release_algorithm, context, payload_a, a_len, payload_b, b_len, &msg_len);
  // Both halves are always checked, so the time taken does not tell which one failed.
  const bool classical = orbel::sig::ed25519_verify(signature, key, msg, msg_len);
  const bool post_quantum = mldsa65_verify(key + ed25519_key_bytes, msg, msg_len,
                                           signature + ed25519_signature_bytes) == 1;
  sodium_memzero(msg, msg_len);
  std::free(msg);
  return classical && post_quantum ? 1 : 0;
}

// floor(n / 2) and n of the P-256 group, big-endian.
constexpr uint8_t p256_half_order[32] = {
    0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B, 0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};
constexpr uint8_t p256_order[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

}  // namespace

extern "C" int verify_hybrid_ed25519_mldsa65(const uint8_t* key, size_t key_len, const char* context,
                                             const uint8_t* payload, size_t payload_len,
                                             const uint8_t* signature, size_t signature_len) {
  return verify_release_parts(key, key_len, context, payload, payload_len, nullptr, 0, signature,
                              signature_len);
}

// Binds the version into the signed bytes: version 7 gives "pelora-launcher-update", a newline,
// "7", a newline, then signed_data. A signature made for one version therefore fails with another.
extern "C" int verify_launcher_update(const uint8_t* key, size_t key_len, uint64_t version,
                                      const uint8_t* signed_data, size_t signed_data_len,
                                      const uint8_t* signature, size_t signature_len) {
  char prefix[update_prefix_buffer];
  const int n = std::snprintf(prefix, sizeof prefix, "%.*s%llu\n",
                              static_cast<int>(update_payload_text.size()), update_payload_text.data(),
                              static_cast<unsigned long long>(version));
  // The longest prefix is 23 characters of text, 20 digits and a newline, 44 in all, so it fits. A
  // truncated one would be refused, not verified.
  if (n < 1 || n > static_cast<int>(sizeof prefix) - 1) return 0;
  // The prefix and the signed data go into the framed message as two parts,
  // which is the same message as their join without a second heap copy.
  return verify_release_parts(key, key_len, release_context, reinterpret_cast<const uint8_t*>(prefix),
                              static_cast<size_t>(n), signed_data, signed_data_len, signature,
                              signature_len);
}

// Returns a buffer the caller must free, or null on a null argument. The payload is the line
// "pelora-tree-v1" followed by the id and a newline.
extern "C" uint8_t* tree_signing_message(const char* tree_id, size_t* out_len) {
  if (tree_id == nullptr || out_len == nullptr) return nullptr;
  const size_t id_len = std::strlen(tree_id);
  const size_t payload_len = tree_payload_text.size() + id_len + 1;
  uint8_t* payload = static_cast<uint8_t*>(checked_malloc(payload_len));
  std::memcpy(payload, tree_payload_text.data(), tree_payload_text.size());
  if (id_len) std::memcpy(payload + tree_payload_text.size(), tree_id, id_len);
  payload[payload_len - 1] = '\n';
  uint8_t* msg = frame_message(tree_algorithm, tree_context, payload, payload_len, nullptr, 0, out_len);
  std::free(payload);
  return msg;
}

// Both numbers are big-endian, so the first differing byte decides. Equality counts as low: n is
// odd, so floor(n / 2) is the largest s that does not exceed n - s.
extern "C" int p256_sig_is_low_s(const uint8_t signature[64]) {
  const uint8_t* s = signature + 32;
  for (int i = 0; i < 32; ++i) {
    if (s[i] != p256_half_order[i]) return s[i] < p256_half_order[i] ? 1 : 0;
  }
  return 1;
}

// ECDSA accepts both s and n - s for the same r, so this replaces a high s below n with its
// smaller twin, in place, and leaves r alone. A second call changes nothing.
extern "C" void p256_sig_normalize_low_s(uint8_t signature[64]) {
  if (p256_sig_is_low_s(signature)) return;
  uint8_t* s = signature + 32;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // Subtracts from the least significant byte upwards. If s ends in 0x60, 0x51 - 0x60 is -15,
    // stored as 241 with a borrow of 1 for the next byte.
    int diff = int(p256_order[i]) - int(s[i]) - borrow;
    borrow = diff < 0 ? 1 : 0;
    s[i] = static_cast<uint8_t>(diff + (borrow ? 256 : 0));
  }
}
