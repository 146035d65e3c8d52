/*
 * Checks signature verification from the whole launcher release down to its parts. The fixture
 * class loads one public key and four signed releases, and its tests alter a copy of the key, data
 * or signature and expect a refusal. Further tests take the Ed25519 key check and primitive, the
 * framing of a tree message and the low-s rule for P-256 signatures one at a time. In both key and
 * signature the Ed25519 part comes first and the ML-DSA part follows directly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sig/ed25519.h"
#include "sig/sig.h"
#include "sig_test_util.hpp"

using namespace sigtest;

namespace {

constexpr char release_context[] = "pelora-launcher-release";

struct Release {
  uint64_t version;
  Bytes signed_data, message, signature;
};

// Release signatures made by an independent implementation
// (scripts/sig-kat/make_fixtures.mjs).
class HybridRelease : public ::testing::Test {
 protected:
  // Versions are kept as text in the JSON, so the largest 64-bit value comes through with all its
  // digits.
  void SetUp() override {
    const auto doc = read_json(fixture("noble_kat.json"));
    key = from_hex(doc["release_key"].get<std::string>());
    for (const auto& r : doc["releases"])
      releases.push_back({std::stoull(r["version"].get<std::string>()),
                          from_hex(r["signed_data"].get<std::string>()),
                          from_hex(r["message"].get<std::string>()),
                          from_hex(r["signature"].get<std::string>())});
    ASSERT_EQ(key.size(), size_t{HYBRID_RELEASE_KEY_BYTES});
    // The tests index into this list and use its first and last element. A failed assertion in
    // SetUp keeps the test body from running on missing data.
    ASSERT_EQ(releases.size(), 4u);
  }
  // Key and signature are passed apart from the release, so a test can damage one of them and keep
  // the rest intact.
  int verify(const Release& r, const Bytes& k, const Bytes& s) const {
    return verify_launcher_update(k.data(), k.size(), r.version, r.signed_data.data(), r.signed_data.size(),
                                  s.data(), s.size());
  }
  Bytes key;
  std::vector<Release> releases;
};

// Version 0 and the largest 64-bit version are among the fixtures, so the
// prefix is formatted right at both ends.
TEST_F(HybridRelease, ValidReleasesVerify) {
  for (const auto& r : releases) {
    EXPECT_EQ(verify(r, key, r.signature), 1) << "version " << r.version;
    // The same payload through the general verifier.
    const std::string prefix = "pelora-launcher-update\n" + std::to_string(r.version) + "\n";
    // The signed payload is a fixed line, the version in decimal on its own line, then the data.
    // Building it by hand and passing it to the general verifier shows that the release verifier
    // uses exactly this framing and this context.
    Bytes payload = text_bytes(prefix);
    payload.insert(payload.end(), r.signed_data.begin(), r.signed_data.end());
    EXPECT_EQ(verify_hybrid_ed25519_mldsa65(key.data(), key.size(), release_context, payload.data(),
                                            payload.size(), r.signature.data(), r.signature.size()),
              1);
  }
  EXPECT_EQ(releases.front().version, 0u);
  EXPECT_EQ(releases.back().version, UINT64_MAX);
}

TEST_F(HybridRelease, WrongVersionDataOrContextIsRefused) {
  const Release& r = releases[1];
  Release other = r;
  other.version = r.version + 1;
  EXPECT_EQ(verify(other, key, r.signature), 0);
  other = r;
  // One flipped bit in the last byte shows that the data is covered to its end.
  other.signed_data.back() ^= 1;
  EXPECT_EQ(verify(other, key, r.signature), 0);
  // A signature of one release does not carry over to another.
  EXPECT_EQ(verify(releases[2], key, r.signature), 0);

  Bytes payload = text_bytes("pelora-launcher-update\n" + std::to_string(r.version) + "\n");
  payload.insert(payload.end(), r.signed_data.begin(), r.signed_data.end());
  // The payload and signature are valid and only the context differs: another purpose, a change in
  // the last letter alone, and an empty one.
  for (const char* context : {"pelora-launcher-tree", "pelora-launcher-releasf", ""}) {
    EXPECT_EQ(verify_hybrid_ed25519_mldsa65(key.data(), key.size(), context, payload.data(), payload.size(),
                                            r.signature.data(), r.signature.size()),
              0)
        << context;
  }
  // A null context is refused like a wrong one, not treated as a default.
  EXPECT_EQ(verify_hybrid_ed25519_mldsa65(key.data(), key.size(), nullptr, payload.data(), payload.size(),
                                          r.signature.data(), r.signature.size()),
            0);
}

TEST_F(HybridRelease, WrongLengthsAndMissingBuffersAreRefused) {
  const Release& r = releases[0];
  // Key and signature are each tried one byte too long and one byte too short. The first bytes of
  // the longer ones are still valid, so a check that ignored what follows would accept them.
  Bytes long_key = key;
  long_key.push_back(0);
  Bytes long_sig = r.signature;
  long_sig.push_back(0);
  EXPECT_EQ(verify(r, long_key, r.signature), 0);
  EXPECT_EQ(verify(r, key, long_sig), 0);
  EXPECT_EQ(verify(r, Bytes(key.begin(), key.end() - 1), r.signature), 0);
  EXPECT_EQ(verify(r, key, Bytes(r.signature.begin(), r.signature.end() - 1)), 0);
  // The length given is the right one, so only the test for a null pointer can refuse this call
  // and the next.
  EXPECT_EQ(verify_launcher_update(nullptr, key.size(), r.version, r.signed_data.data(), r.signed_data.size(),
                                   r.signature.data(), r.signature.size()),
            0);
  EXPECT_EQ(verify_launcher_update(key.data(), key.size(), r.version, r.signed_data.data(), r.signed_data.size(),
                                   nullptr, r.signature.size()),
            0);
}

// Each half must hold on its own: a signature whose other half is broken is refused.
TEST_F(HybridRelease, OneValidHalfIsNotEnough) {
  const Release& r = releases[2];
  Bytes broken_classical = r.signature;
  // Byte 10 lies in the Ed25519 signature, which fills the first 64 bytes; byte 164 below lies in
  // the ML-DSA signature after it.
  broken_classical[10] ^= 0x01;
  Bytes broken_post_quantum = r.signature;
  broken_post_quantum[64 + 100] ^= 0x01;

  // Show that the intact half really is valid in each case.
  EXPECT_EQ(mldsa65_verify(key.data() + 32, r.message.data(), r.message.size(), broken_classical.data() + 64), 1);
  EXPECT_FALSE(orbel::sig::ed25519_verify(broken_classical.data(), key.data(), r.message.data(), r.message.size()));
  EXPECT_TRUE(orbel::sig::ed25519_verify(broken_post_quantum.data(), key.data(), r.message.data(), r.message.size()));
  EXPECT_EQ(mldsa65_verify(key.data() + 32, r.message.data(), r.message.size(), broken_post_quantum.data() + 64), 0);

  EXPECT_EQ(verify(r, key, broken_classical), 0);
  EXPECT_EQ(verify(r, key, broken_post_quantum), 0);
}

TEST_F(HybridRelease, NonCanonicalEd25519KeysAreRefused) {
  const Release& r = releases[0];
  Bytes y_is_p = key;
  // Keys are little-endian, so ED, thirty FF and 7F spell p = 2^255 - 19, which is a second
  // spelling of 0. Only the first 32 bytes change; the ML-DSA key behind them stays right.
  y_is_p[0] = 0xED;
  std::memset(y_is_p.data() + 1, 0xFF, 30);
  y_is_p[31] = 0x7F;
  Bytes negative_one = key;
  // This is y = 1 with the sign bit set. At y = 1 the x coordinate is 0, which has no negative, so
  // the sign bit makes a second spelling of the same point.
  negative_one[0] = 0x01;
  std::memset(negative_one.data() + 1, 0, 30);
  negative_one[31] = 0x80;
  EXPECT_EQ(verify(r, y_is_p, r.signature), 0);
  EXPECT_EQ(verify(r, negative_one, r.signature), 0);
}

TEST(Ed25519KeyCheck, CanonicalForms) {
  struct Case {
    const char* name;
    uint8_t low, middle, top;
    bool canonical;
  };
  // Two rules meet here: y must be below p, and the sign bit may not be set where x is 0, which is
  // at y = 1 and y = p - 1. The neighbours y = 2, y = p - 2 and y = 0 with the sign bit keep the
  // second rule from reaching too far.
  const Case cases[] = {
      {"y = p", 0xED, 0xFF, 0x7F, false},
      {"y = p + 1", 0xEE, 0xFF, 0x7F, false},
      {"y = 2^255 - 1", 0xFF, 0xFF, 0x7F, false},
      {"y = p with sign", 0xED, 0xFF, 0xFF, false},
      {"y = p - 1", 0xEC, 0xFF, 0x7F, true},
      {"y = p - 1 with sign", 0xEC, 0xFF, 0xFF, false},
      {"y = 1", 0x01, 0x00, 0x00, true},
      {"y = 1 with sign", 0x01, 0x00, 0x80, false},
      {"y = 2 with sign", 0x02, 0x00, 0x80, true},
      {"y = p - 2 with sign", 0xEB, 0xFF, 0xFF, true},
      {"y = 0 with sign", 0x00, 0x00, 0x80, true},
  };
  for (const auto& c : cases) {
    uint8_t pk[32];
    pk[0] = c.low;
    std::memset(pk + 1, c.middle, 30);
    // The top byte carries the sign in its highest bit: FF is 7F with the sign set.
    pk[31] = c.top;
    EXPECT_EQ(orbel::sig::ed25519_public_key_is_canonical(pk), c.canonical) << c.name;
  }
}

// The Ed25519 step of the hybrid verifier: our key check, then the primitive.
bool ed25519_step(const Bytes& pk, const Bytes& msg, const Bytes& sig) {
  // The primitive gets bare pointers without lengths for key and signature, so wrong sizes have to
  // be turned away before it reads 32 and 64 bytes.
  if (pk.size() != 32 || sig.size() != 64) return false;
  return orbel::sig::ed25519_public_key_is_canonical(pk.data()) &&
         orbel::sig::ed25519_verify(sig.data(), pk.data(), msg.data(), msg.size());
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    const char *pk, *msg, *sig;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
       "5bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
       "302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e971"
       "6ed28dc027beceea1ec40a"},
      {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
       "ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c13"
       "8ac17ad9bef1177331a704"},
  };
  for (const auto& v : vectors) {
    const Bytes pk = from_hex(v.pk), msg = from_hex(v.msg), sig = from_hex(v.sig);
    EXPECT_TRUE(ed25519_step(pk, msg, sig)) << v.pk;
    Bytes other = msg;
    // One added zero byte must break the signature; for the first vector it turns the empty
    // message into a message of one byte.
    other.push_back(0);
    EXPECT_FALSE(ed25519_step(pk, other, sig)) << v.pk;
  }
}

TEST(Ed25519, WycheproofVectors) {
  const auto doc = read_json(wycheproof("ed25519_test.json"));
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    const Bytes pk = from_hex(group["publicKey"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      const Bytes msg = from_hex(t["msg"].get<std::string>());
      const Bytes sig = from_hex(t["sig"].get<std::string>());
      // Any result other than "valid" has to be refused.
      const bool expected = t["result"] == "valid";
      const bool primitive_alone =
          sig.size() == 64 && pk.size() == 32 && orbel::sig::ed25519_verify(sig.data(), pk.data(), msg.data(), msg.size());
      const bool ours = ed25519_step(pk, msg, sig);
      // The step is the key check followed by the same primitive, so a difference in this
      // direction can only come from the key check. It gets a message of its own to tell it apart
      // from a wrong answer of the primitive.
      if (primitive_alone && !ours) {
        // Only the key check can make the difference; it refuses encodings
        // that have another, canonical form.
        ADD_FAILURE() << "tcId " << t["tcId"] << ": the key check refused a key the primitive accepts";
      }
      EXPECT_EQ(ours, expected) << "tcId " << t["tcId"] << " " << t["comment"];
      ++checked;
    }
  }
  // A vector file with empty or missing groups would run no checks at all and pass without this
  // lower bound.
  EXPECT_GE(checked, 150);
}

TEST(TreeMessage, Framing) {
  const std::string tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  size_t len = 0;
  Heap<uint8_t> msg(tree_signing_message(tree.c_str(), &len));
  ASSERT_TRUE(msg);
  // The fixed part is 20 + 1, 12 + 1 and 20 + 1 bytes for three names with their zero bytes, 15
  // for the line before the tree and 1 for the last line feed, 71 together. With 40 hex digits the
  // message has 111 bytes.
  ASSERT_EQ(len, 71 + tree.size());
  // The zero bytes are added as single characters, because a string built from a literal would end
  // at the first one inside it.
  const std::string expected = std::string("pelora-hybrid-sig-v1") + '\0' + "p256+mldsa44" + '\0' +
                               "pelora-launcher-tree" + '\0' + "pelora-tree-v1\n" + tree + "\n";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.get()), len), expected);
  EXPECT_EQ(tree_signing_message(nullptr, &len), nullptr);
}

// Puts s into the second 32 bytes behind an r of fixed bytes, which lets the test see whether r
// was touched.
Bytes p256_sig_with_s(const char* s_hex) {
  Bytes sig(32, 0xAB);
  const Bytes s = from_hex(s_hex);
  sig.insert(sig.end(), s.begin(), s.end());
  return sig;
}

// For a P-256 signature s and n - s are equally valid, and the low form is the one not above half.
// The order n is odd, n = 2 * half + 1, so half is still low, while half + 1 is high and becomes n
// - (half + 1) = half. In the same way n - 1 becomes 1.
TEST(LowS, HalfOrderBoundary) {
  constexpr const char* half = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8";
  constexpr const char* half_plus_one = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a9";
  constexpr const char* n_minus_one = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  struct Case {
    const char *s, *normalized;
    int low;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000000000000000001", 1},
      {half, half, 1},
      {half_plus_one, half, 0},
      {n_minus_one, "0000000000000000000000000000000000000000000000000000000000000001", 0},
      {"8000000000000000000000000000000000000000000000000000000000000000",
       "7fffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", 0},
  };
  for (const auto& c : cases) {
    Bytes sig = p256_sig_with_s(c.s);
    EXPECT_EQ(p256_sig_is_low_s(sig.data()), c.low) << c.s;
    p256_sig_normalize_low_s(sig.data());
    EXPECT_EQ(to_hex(sig.data() + 32, 32), c.normalized) << c.s;
    EXPECT_EQ(to_hex(sig.data(), 32), to_hex(Bytes(32, 0xAB))) << "r must stay as it was";
    // After normalizing, the value must count as low in each row, also where it was low before and
    // had to stay unchanged.
    EXPECT_EQ(p256_sig_is_low_s(sig.data()), 1) << c.s;
  }
}

}  // namespace
