/*
 * Runs ML-DSA key generation, signing and verification against stored answers, then against
 * damaged input. The vector tests read JSON, decode hex, call the C interface and compare whole
 * keys and signatures, on each code path the parameterised classes are instantiated for. The
 * Signed fixtures set up one valid signature per parameter set and hand it, with a byte layout and
 * a verify callback, to helpers shared by ML-DSA-44 and ML-DSA-65. Other tests look at what
 * signing leaves behind: mask words on the stack, or signature bytes after it gives up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "sig/keccak.h"
#include "sig/mldsa_internal.h"
#include "sig/sig.h"
#include "sig_test_util.hpp"

using namespace sigtest;

namespace {

// A missing ctx and an empty one mean the same here, since the sign and verify calls take no
// context argument.
bool has_context(const nlohmann::json& t) {
  return t.contains("ctx") && !t["ctx"].get<std::string>().empty();
}

// All-zero rnd is the deterministic variant of ML-DSA signing, so a case without rnd still has one
// fixed expected signature.
Bytes rnd_of(const nlohmann::json& t) {
  return t.contains("rnd") ? from_hex(t["rnd"].get<std::string>()) : Bytes(MLDSA_RND_BYTES, 0);
}

// Key generation from the seed, and hedged signing (zero rnd when the case
// gives none), against the Wycheproof answers for the pure form with an
// empty context. Cases that pass a precomputed mu or a context, or a seed of
// another length, do not fit this interface.
class MlDsa44OnEachPath : public OnEachCodePath {};
class MlDsa65OnEachPath : public OnEachCodePath {};
// A TEST_P body runs only where its class is instantiated, so each of the two classes needs its
// own line.
INSTANTIATE_ON_EACH_CODE_PATH(MlDsa44OnEachPath);
INSTANTIATE_ON_EACH_CODE_PATH(MlDsa65OnEachPath);

TEST_P(MlDsa44OnEachPath, WycheproofKeyGenerationAndSigning) {
  const auto doc = read_json(wycheproof("mldsa_44_sign_seed_test.json"));
  int keys = 0, signatures = 0;
  for (const auto& group : doc["testGroups"]) {
    const Bytes seed = from_hex(group["privateSeed"].get<std::string>());
    if (seed.size() != MLDSA_SEED_BYTES) continue;
    const Bytes expected_pk = from_hex(group["publicKey"].get<std::string>());
    Bytes pk(MLDSA44_PUBLIC_KEY_BYTES), sk(MLDSA44_SECRET_KEY_BYTES);
    mldsa44_keygen_from_seed(pk.data(), sk.data(), seed.data());
    ASSERT_EQ(to_hex(pk), to_hex(expected_pk));
    Bytes pk2(MLDSA44_PUBLIC_KEY_BYTES);
    // The short route that yields only the public key must agree with full key generation from the
    // same seed.
    EXPECT_EQ(mldsa44_public_key_from_seed(seed.data(), pk2.data()), 1);
    EXPECT_EQ(pk2, pk);
    ++keys;
    for (const auto& t : group["tests"]) {
      // Cases without msg supply only a precomputed mu, which mldsa44_sign has no parameter for.
      if (has_context(t) || !t.contains("msg")) continue;
      const Bytes msg = from_hex(t["msg"].get<std::string>());
      const Bytes rnd = rnd_of(t);
      Bytes sig(MLDSA44_SIGNATURE_BYTES);
      ASSERT_EQ(mldsa44_sign(seed.data(), rnd.data(), msg.data(), msg.size(), sig.data()), 1);
      if (t["result"] == "valid") {
        EXPECT_EQ(to_hex(sig), t["sig"].get<std::string>()) << "tcId " << t["tcId"];
      }
      // Runs whatever the case's result label says, because the signature was made just above with
      // the matching key.
      EXPECT_EQ(mldsa44_verify(pk.data(), msg.data(), msg.size(), sig.data()), 1) << "tcId " << t["tcId"];
      ++signatures;
    }
  }
  // Floors on the counts keep the test from passing when the skips above drop nearly all cases or
  // the file holds few.
  EXPECT_GE(keys, 20);
  EXPECT_GE(signatures, 70);
}

template <size_t PkBytes, size_t SigBytes>
void run_verify_vectors(const char* file, int (*verify)(const uint8_t*, const uint8_t*, size_t, const uint8_t*)) {
  const auto doc = read_json(wycheproof(file));
  int checked = 0, valid = 0;
  for (const auto& group : doc["testGroups"]) {
    const Bytes pk = from_hex(group["publicKey"].get<std::string>());
    for (const auto& t : group["tests"]) {
      if (has_context(t)) continue;
      const Bytes msg = from_hex(t["msg"].get<std::string>());
      const Bytes sig = from_hex(t["sig"].get<std::string>());
      const bool expected = t["result"] == "valid";
      if (pk.size() != PkBytes || sig.size() != SigBytes) {
        // The verifier takes fixed-size buffers; the hybrid framing refuses
        // other lengths before it is called. Such cases must all be invalid.
        EXPECT_FALSE(expected) << "tcId " << t["tcId"];
        continue;
      }
      // The verifier gets no key or signature length, so the size check above must come before
      // this call.
      EXPECT_EQ(verify(pk.data(), msg.data(), msg.size(), sig.data()), expected ? 1 : 0)
          << "tcId " << t["tcId"] << " " << t["comment"];
      ++checked;
      // Adds 1 for a valid case and 0 otherwise; the floor on it below shows that acceptance was
      // exercised as well as refusal.
      valid += expected;
    }
  }
  EXPECT_GE(checked, 150);
  EXPECT_GE(valid, 70);
}

TEST_P(MlDsa44OnEachPath, WycheproofVerification) {
  run_verify_vectors<MLDSA44_PUBLIC_KEY_BYTES, MLDSA44_SIGNATURE_BYTES>("mldsa_44_verify_test.json",
                                                                        mldsa44_verify);
}

TEST_P(MlDsa65OnEachPath, WycheproofVerification) {
  run_verify_vectors<MLDSA65_PUBLIC_KEY_BYTES, MLDSA65_SIGNATURE_BYTES>("mldsa_65_verify_test.json",
                                                                        mldsa65_verify);
}

// Signatures made by another implementation from the same seed and rnd.
TEST_P(MlDsa44OnEachPath, MatchesIndependentSignerOnTreeMessages) {
  const auto doc = read_json(fixture("noble_kat.json"));
  for (const auto& t : doc["trees"]) {
    const Bytes seed = from_hex(t["seed"].get<std::string>());
    const Bytes rnd = from_hex(t["rnd"].get<std::string>());
    Bytes pk(MLDSA44_PUBLIC_KEY_BYTES);
    ASSERT_EQ(mldsa44_public_key_from_seed(seed.data(), pk.data()), 1);
    EXPECT_EQ(to_hex(pk), t["public_key"].get<std::string>());
    size_t len = 0;
    Heap<uint8_t> msg(tree_signing_message(t["tree_id"].get<std::string>().c_str(), &len));
    ASSERT_TRUE(msg);
    // Comparing the message first separates a difference in message framing from one in signing.
    EXPECT_EQ(to_hex(msg.get(), len), t["message"].get<std::string>());
    Bytes sig(MLDSA44_SIGNATURE_BYTES);
    ASSERT_EQ(mldsa44_sign(seed.data(), rnd.data(), msg.get(), len, sig.data()), 1);
    EXPECT_EQ(to_hex(sig), t["signature"].get<std::string>());
  }
}

using Verify = std::function<int(const uint8_t*, size_t, const uint8_t*)>;

// Byte lengths of the consecutive parts of an encoded signature; offsets come from summing them.
// With 32, 2304, 80 and 4, z starts at 32, the hint indices at 2336 and the hint counts at 2416,
// and the total is 2420.
struct SignatureLayout {
  size_t ctilde, z, hint_indices, hint_counts;
};

// Every bit of the message, c-tilde and hint, and a spread of z bits, must matter.
void expect_every_flip_refused(const Bytes& msg, const Bytes& sig, const SignatureLayout& layout,
                               const Verify& verify) {
  // The untouched signature must verify first, otherwise the refusals below would prove nothing.
  ASSERT_EQ(verify(msg.data(), msg.size(), sig.data()), 1);
  for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
    Bytes m = msg;
    m[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    ASSERT_EQ(verify(m.data(), m.size(), sig.data()), 0) << "message bit " << bit;
  }
  // Works on a fresh copy, so exactly one bit differs each time. The ASSERT inside returns from
  // the lambda only, so later bits are still tried after a failure.
  auto flip_sig = [&](size_t bit, const char* what) {
    Bytes s = sig;
    s[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    ASSERT_EQ(verify(msg.data(), msg.size(), s.data()), 0) << what << " bit " << bit;
  };
  const size_t z_begin = layout.ctilde, hint_begin = layout.ctilde + layout.z;
  for (size_t bit = 0; bit < layout.ctilde * 8; ++bit) flip_sig(bit, "c-tilde");
  // 29 is odd, so successive flips land on all eight bit positions within a byte: from bit 256 the
  // next are 285, 314 and so on. The stride can step over the last z bit, which is why that one is
  // flipped separately.
  for (size_t bit = z_begin * 8; bit < hint_begin * 8; bit += 29) flip_sig(bit, "z");
  flip_sig(hint_begin * 8 - 1, "z");
  for (size_t bit = hint_begin * 8; bit < (hint_begin + layout.hint_indices + layout.hint_counts) * 8; ++bit)
    flip_sig(bit, "hint");
}

void expect_unused_hint_byte_refused(const Bytes& msg, const Bytes& sig, const SignatureLayout& layout,
                                     const Verify& verify) {
  const size_t hint_begin = layout.ctilde + layout.z;
  // The hint counts are cumulative, so the last one is the total number of indices in use. For
  // ML-DSA-44 it is byte 2336 + 80 + 4 - 1 = 2419, the last of the signature.
  const size_t used = sig[hint_begin + layout.hint_indices + layout.hint_counts - 1];
  ASSERT_LT(used, layout.hint_indices) << "the fixture needs a signature with spare hint bytes";
  for (size_t i = used; i < layout.hint_indices; ++i) {
    Bytes s = sig;
    // Index bytes past the total must be zero. If they were ignored, one signature would have
    // several accepted encodings.
    s[hint_begin + i] = 1;
    EXPECT_EQ(verify(msg.data(), msg.size(), s.data()), 0) << "unused hint byte " << i;
  }
}

// Signs one fixed message with a fixed seed and rnd, so each test starts from the same key and
// signature. The buffers get their full size from the member initialisers, before SetUp writes
// into them through raw pointers.
class MlDsa44Signed : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(200 - i);
    for (int i = 0; i < 32; ++i) rnd[i] = static_cast<uint8_t>(i * 5);
    ASSERT_EQ(mldsa44_public_key_from_seed(seed, pk.data()), 1);
    ASSERT_EQ(mldsa44_sign(seed, rnd, msg.data(), msg.size(), sig.data()), 1);
  }
  uint8_t seed[32], rnd[32];
  Bytes msg = text_bytes("pelora-tree-v1\n0123abcd\n");
  Bytes pk = Bytes(MLDSA44_PUBLIC_KEY_BYTES);
  Bytes sig = Bytes(MLDSA44_SIGNATURE_BYTES);
  // Captures this and reads pk at call time, so it sees the key that SetUp fills in later.
  Verify verify = [this](const uint8_t* m, size_t n, const uint8_t* s) { return mldsa44_verify(pk.data(), m, n, s); };
  SignatureLayout layout{32, 4 * 576, 80, 4};
};

// What signing leaves on the stack once it has returned: no 8-byte word of
// the secret mask stream SHAKE256(rho'' || nonce) of any attempt. Read from
// the dead stack below the caller, so it shows only without sanitizers.
[[gnu::noinline]] void copy_dead_stack(Bytes& out) {
  // This frame starts about where sign_here's did, so the array overlays 96 KiB of what signing
  // used. It is left uninitialised on purpose: initialising it would wipe the evidence.
  volatile uint8_t below[96 * 1024];
  // Tells the compiler that the array may have been written through the pointer, so it has to load
  // the bytes really in memory.
  asm volatile("" : : "r"(below) : "memory");
  // The array is already part of this frame, so the calls made by resize use stack below it and do
  // not overwrite it.
  out.resize(sizeof below);
  for (size_t i = 0; i < sizeof below; ++i) out[i] = below[i];
}

// Kept out of line so that signing runs in a frame below the test body, at the depth
// copy_dead_stack reads afterwards.
[[gnu::noinline]] int sign_here(const Bytes& seed, const Bytes& rnd, const Bytes& msg, Bytes& sig) {
  return mldsa44_sign(seed.data(), rnd.data(), msg.data(), msg.size(), sig.data());
}

TEST_P(MlDsa44OnEachPath, SigningLeavesNoMaskOnTheStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer moves stack frames";
#endif
  Bytes seed(MLDSA_SEED_BYTES), rnd(MLDSA_RND_BYTES);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(3 * i + 1), rnd[i] = static_cast<uint8_t>(i ^ 0x33);
  const Bytes msg = text_bytes("left behind");
  Bytes pk(MLDSA44_PUBLIC_KEY_BYTES), sk(MLDSA44_SECRET_KEY_BYTES), sig(MLDSA44_SIGNATURE_BYTES);
  mldsa44_keygen_from_seed(pk.data(), sk.data(), seed.data());
  // mu = H(tr || 0 || 0 || M), rho'' = H(K || rnd || mu); the mask of
  // attempt k comes from nonces 4k to 4k+3.
  uint8_t mu[64], rho_pp[64];
  // The first zero selects the pure form, the second is the length of the empty context.
  const uint8_t pure_prefix[2] = {0, 0};
  // The secret key begins with rho, K and tr, of 32, 32 and 64 bytes, so tr is at offset 64 and K
  // at offset 32.
  shake256_3(mu, sizeof mu, sk.data() + 64, 64, pure_prefix, 2, msg.data(), msg.size());
  shake256_3(rho_pp, sizeof rho_pp, sk.data() + 32, 32, rnd.data(), rnd.size(), mu, sizeof mu);
  std::set<uint64_t> mask_words;
  // 256 nonces cover 64 attempts; attempt 3, for instance, uses nonces 12 to 15. The nonce is
  // hashed as two bytes, low byte first.
  for (unsigned nonce = 0; nonce < 4 * 64; ++nonce) {
    const uint8_t nonce_bytes[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
    // Five SHAKE256 blocks of 136 bytes. One mask polynomial takes 576 bytes, which four blocks
    // (544) do not reach, so the unused tail of the fifth is searched for too.
    uint8_t stream[680];
    shake256_3(stream, sizeof stream, rho_pp, sizeof rho_pp, nonce_bytes, 2, nullptr, 0);
    for (size_t i = 0; i + 8 <= sizeof stream; i += 8) {
      uint64_t word;
      std::memcpy(&word, stream + i, 8);
      mask_words.insert(word);
    }
  }

  // The mask words are collected beforehand because calls made between signing and the copy would
  // overwrite the dead stack.
  ASSERT_EQ(sign_here(seed, rnd, msg, sig), 1);
  Bytes stack;
  copy_dead_stack(stack);
  int found = 0;
  for (size_t i = 0; i + 8 <= stack.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, stack.data() + i, 8);
    // Zero words are skipped since they are common in cleared or unused stack and say nothing
    // about the mask.
    if (word != 0 && mask_words.count(word)) ++found;
  }
  EXPECT_EQ(found, 0) << "words of the mask stream left on the stack";
}

TEST_F(MlDsa44Signed, AnyFlippedBitIsRefused) { expect_every_flip_refused(msg, sig, layout, verify); }

TEST_F(MlDsa44Signed, NonZeroUnusedHintByteIsRefused) {
  expect_unused_hint_byte_refused(msg, sig, layout, verify);
}

TEST_F(MlDsa44Signed, OtherRandomnessGivesAnotherValidSignature) {
  uint8_t rnd2[32];
  for (int i = 0; i < 32; ++i) rnd2[i] = static_cast<uint8_t>(rnd[i] ^ 0x5A);
  Bytes sig2(MLDSA44_SIGNATURE_BYTES);
  ASSERT_EQ(mldsa44_sign(seed, rnd2, msg.data(), msg.size(), sig2.data()), 1);
  // rnd is hashed into the mask seed, so changing it changes the signature while the key and
  // message stay the same.
  EXPECT_NE(sig2, sig);
  EXPECT_EQ(mldsa44_verify(pk.data(), msg.data(), msg.size(), sig2.data()), 1);
  EXPECT_EQ(mldsa44_verify(pk.data(), msg.data(), msg.size(), sig.data()), 1);
}

TEST_F(MlDsa44Signed, EmptyMessageSignsAndVerifies) {
  Bytes s(MLDSA44_SIGNATURE_BYTES);
  // A null message pointer is accepted together with length 0, in signing and in verification.
  ASSERT_EQ(mldsa44_sign(seed, rnd, nullptr, 0, s.data()), 1);
  EXPECT_EQ(mldsa44_verify(pk.data(), nullptr, 0, s.data()), 1);
  EXPECT_EQ(mldsa44_verify(pk.data(), msg.data(), msg.size(), s.data()), 0);
}

TEST_F(MlDsa44Signed, SignatureOfAnotherKeyIsRefused) {
  uint8_t other_seed[32] = {1};
  Bytes other_pk(MLDSA44_PUBLIC_KEY_BYTES);
  ASSERT_EQ(mldsa44_public_key_from_seed(other_seed, other_pk.data()), 1);
  EXPECT_EQ(mldsa44_verify(other_pk.data(), msg.data(), msg.size(), sig.data()), 0);
}

// Running out of attempts must not leave a partial signature (the c-tilde of
// a rejected attempt) behind.
TEST_F(MlDsa44Signed, GivingUpLeavesAnAllZeroSignature) {
  uint8_t r[32] = {};
  Bytes s(MLDSA44_SIGNATURE_BYTES);
  bool found = false;
  for (int tries = 0; tries < 64 && !found; ++tries) {
    r[0] = static_cast<uint8_t>(tries);
    // Refilled before each try, so zeros found afterwards can only have been written by the
    // signing call.
    std::fill(s.begin(), s.end(), 0xEE);
    // The last argument limits signing to one attempt, and a return of 0 means that attempt was
    // rejected. Each try changes r[0] and with it the mask, until a rejection turns up.
    found = orbel::sig::mldsa44_sign_bounded(seed, r, msg.data(), msg.size(), s.data(), 1) == 0;
  }
  ASSERT_TRUE(found) << "no rnd whose first attempt is rejected";
  EXPECT_EQ(s, Bytes(MLDSA44_SIGNATURE_BYTES, 0));
  // The same r succeeds without the limit of one, so the failure above came from the limit and not
  // from the inputs.
  ASSERT_EQ(mldsa44_sign(seed, r, msg.data(), msg.size(), s.data()), 1);
  EXPECT_EQ(mldsa44_verify(pk.data(), msg.data(), msg.size(), s.data()), 1);
}

// A valid ML-DSA-65 signature from the Wycheproof set, for the same checks.
class MlDsa65Signed : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto doc = read_json(wycheproof("mldsa_65_verify_test.json"));
    const auto& group = doc["testGroups"][0];
    pk = from_hex(group["publicKey"].get<std::string>());
    for (const auto& t : group["tests"]) {
      if (t["result"] != "valid" || has_context(t)) continue;
      msg = from_hex(t["msg"].get<std::string>());
      sig = from_hex(t["sig"].get<std::string>());
      // Prefers a non-empty message, because the message-bit loop would have nothing to flip in an
      // empty one. With no such case, the last valid one stays in place.
      if (!msg.empty()) break;
    }
    ASSERT_EQ(pk.size(), size_t{MLDSA65_PUBLIC_KEY_BYTES});
    ASSERT_EQ(sig.size(), size_t{MLDSA65_SIGNATURE_BYTES});
  }
  Bytes pk, msg, sig;
  Verify verify = [this](const uint8_t* m, size_t n, const uint8_t* s) { return mldsa65_verify(pk.data(), m, n, s); };
  // Adds up to 48 + 3200 + 55 + 6 = 3309 bytes, with the hint starting at 3248.
  SignatureLayout layout{48, 5 * 640, 55, 6};
};

TEST_F(MlDsa65Signed, AnyFlippedBitIsRefused) { expect_every_flip_refused(msg, sig, layout, verify); }

TEST_F(MlDsa65Signed, NonZeroUnusedHintByteIsRefused) {
  expect_unused_hint_byte_refused(msg, sig, layout, verify);
}

}  // namespace
