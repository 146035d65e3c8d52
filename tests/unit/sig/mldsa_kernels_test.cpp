// The AVX2 kernels against the portable ones, value for value, on inputs
// across the ranges that signing and verification feed them; and whole
// signatures made on both paths.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sig/mldsa_internal.h"
#include "sig/mldsa_kernels.h"
#include "sig/sig.h"
#include "sig_test_util.hpp"

using namespace sigtest;
using orbel::sig::mldsa::Kernels;
using orbel::sig::mldsa::N;
using orbel::sig::mldsa::Q;

namespace {

struct alignas(32) Coeffs {
  int32_t c[N];
  bool operator==(const Coeffs& o) const { return std::memcmp(c, o.c, sizeof c) == 0; }
};

class MlDsaKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    fast = orbel::sig::mldsa::avx2_kernels();
    if (fast == nullptr) GTEST_SKIP() << "no AVX2 here";
  }
  const Kernels& slow = orbel::sig::mldsa::portable_kernels;
  const Kernels* fast = nullptr;
  std::mt19937 rng{20240917};

  // Random values in [-bound, bound], with the extremes and zero planted.
  Coeffs random_coeffs(int32_t bound) {
    std::uniform_int_distribution<int32_t> d(-bound, bound);
    Coeffs p;
    for (int32_t& v : p.c) v = d(rng);
    p.c[0] = bound, p.c[1] = -bound, p.c[N - 1] = bound, p.c[N / 2] = 0;
    return p;
  }
};

std::string first_difference(const Coeffs& a, const Coeffs& b) {
  for (int i = 0; i < N; ++i)
    if (a.c[i] != b.c[i])
      return "coefficient " + std::to_string(i) + ": " + std::to_string(a.c[i]) + " vs " + std::to_string(b.c[i]);
  return "none";
}

// Bounds of the inputs: the forward transform sees |a| < q (and t1 * 2^13,
// below 2^23); the inverse sees reduced values, |a| <= 6283008.
TEST_F(MlDsaKernels, TransformsMatchPortableOnes) {
  const struct {
    const char* what;
    int32_t bound;
    bool inverse;
  } cases[] = {
      {"forward, small", 2, false},
      {"forward, below q", Q - 1, false},
      {"forward, t1 times 2^13", (1 << 23) - 1, false},
      {"inverse, small", 4, true},
      {"inverse, reduced", 6283008, true},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      Coeffs a = random_coeffs(c.bound);
      if (round == 0) std::fill(std::begin(a.c), std::end(a.c), c.bound);
      if (round == 1) std::fill(std::begin(a.c), std::end(a.c), -c.bound);
      Coeffs b = a;
      (c.inverse ? slow.invntt_tomont : slow.ntt)(a.c);
      (c.inverse ? fast->invntt_tomont : fast->ntt)(b.c);
      ASSERT_EQ(a, b) << c.what << ", round " << round << ", first difference at " << first_difference(a, b);
    }
  }
}

TEST_F(MlDsaKernels, TransformThenInverseGivesBackTheInputTimesTheMontgomeryFactor) {
  // ntt then invntt_tomont multiplies by 2^32 mod q; check it on the AVX2
  // path against that rule, not only against the portable path.
  const int64_t mont = (int64_t{1} << 32) % Q;
  Coeffs a = random_coeffs(Q - 1), b = a;
  fast->ntt(b.c);
  for (int32_t& v : b.c) v = static_cast<int32_t>(((int64_t{v} % Q) + Q) % Q);  // reduce before the inverse
  for (int32_t& v : b.c) v = v > 6283008 ? v - Q : v;
  fast->invntt_tomont(b.c);
  for (int i = 0; i < N; ++i) {
    const int64_t want = (((a.c[i] * mont) % Q) + Q) % Q;
    ASSERT_EQ(((int64_t{b.c[i]} % Q) + Q) % Q, want) << "coefficient " << i;
  }
}

TEST_F(MlDsaKernels, PointwiseProductsMatchPortableOnes) {
  for (int32_t bound : {1, Q - 1, 9 * Q}) {
    for (int round = 0; round < 20; ++round) {
      const Coeffs a = random_coeffs(bound), b = random_coeffs(bound);
      Coeffs r1, r2;
      slow.pointwise(r1.c, a.c, b.c);
      fast->pointwise(r2.c, a.c, b.c);
      ASSERT_EQ(r1, r2) << "bound " << bound << ": " << first_difference(r1, r2);
      Coeffs acc1 = random_coeffs(4 * Q), acc2 = acc1;
      slow.pointwise_acc(acc1.c, a.c, b.c);
      fast->pointwise_acc(acc2.c, a.c, b.c);
      ASSERT_EQ(acc1, acc2) << "bound " << bound << ": " << first_difference(acc1, acc2);
    }
  }
}

// Buffers of every length around the vector step (24 bytes taken, 32 read),
// counts that start near the end, and byte streams that are mostly kept or
// mostly refused; nothing past the 256th coefficient may be written.
TEST_F(MlDsaKernels, RejectionSamplingMatchesPortableOne) {
  enum Stream { uniform, mostly_refused, all_kept, top_bit_only };
  int compared = 0;
  for (Stream kind : {uniform, mostly_refused, all_kept, top_bit_only}) {
    for (size_t len : {0, 2, 3, 23, 24, 31, 32, 33, 56, 57, 168, 500, 840}) {
      for (int start : {0, 1, 100, 247, 248, 249, 255, 256}) {
        std::vector<uint8_t> buf(len);
        for (size_t i = 0; i < len; ++i) {
          uint8_t byte = static_cast<uint8_t>(rng());
          // Three candidates in four at 0x7FE000 or above, all but that one at or above q.
          if (kind == mostly_refused && (i / 3) % 4 != 0 && i % 3 == 2) byte = 0xFF;
          if (kind == mostly_refused && (i / 3) % 4 != 0 && i % 3 == 1) byte |= 0xE0;
          if (kind == all_kept && i % 3 == 2) byte &= 0x3F;
          if (kind == top_bit_only && i % 3 == 2) byte = static_cast<uint8_t>(0x80 | (byte & 0x3F));  // masked off
          buf[i] = byte;
        }
        int32_t out1[N + 16], out2[N + 16];
        std::fill(std::begin(out1), std::end(out1), -1);
        std::fill(std::begin(out2), std::end(out2), -1);
        const int n1 = slow.rej_uniform(out1, start, buf.data(), len);
        const int n2 = fast->rej_uniform(out2, start, buf.data(), len);
        ASSERT_EQ(n1, n2) << "stream " << kind << ", length " << len << ", start " << start;
        ASSERT_LE(n2, N);
        for (int i = start; i < n1; ++i) ASSERT_EQ(out1[i], out2[i]) << "coefficient " << i;
        for (int i = N; i < N + 16; ++i) ASSERT_EQ(out2[i], -1) << "written past the end at " << i;
        for (int i = 0; i < start; ++i) ASSERT_EQ(out2[i], -1) << "written before the start at " << i;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 4 * 13 * 8);
}

// Keys and signatures for random seeds, randomness and messages, made on
// each path: byte for byte the same, and each verifies on the other path.
TEST(MlDsaPaths, SigningAndVerificationAgreeAcrossPaths) {
  if (!orbel::sig::avx2_code_available()) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(77);
  for (int round = 0; round < 12; ++round) {
    uint8_t seed[32], rnd[32];
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    for (auto& b : rnd) b = static_cast<uint8_t>(rng());
    Bytes msg(rng() % 300);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    Bytes pk[2], sk[2], sig[2];
    for (CodePath path : {CodePath::avx2, CodePath::portable}) {
      UseCodePath use(path);
      const int i = path == CodePath::avx2 ? 0 : 1;
      pk[i].resize(MLDSA44_PUBLIC_KEY_BYTES), sk[i].resize(MLDSA44_SECRET_KEY_BYTES);
      sig[i].resize(MLDSA44_SIGNATURE_BYTES);
      mldsa44_keygen_from_seed(pk[i].data(), sk[i].data(), seed);
      ASSERT_EQ(mldsa44_sign(seed, rnd, msg.data(), msg.size(), sig[i].data()), 1);
    }
    ASSERT_EQ(to_hex(pk[0]), to_hex(pk[1])) << "round " << round;
    ASSERT_EQ(to_hex(sk[0]), to_hex(sk[1])) << "round " << round;
    ASSERT_EQ(to_hex(sig[0]), to_hex(sig[1])) << "round " << round;
    for (CodePath path : {CodePath::avx2, CodePath::portable}) {
      UseCodePath use(path);
      EXPECT_EQ(mldsa44_verify(pk[0].data(), msg.data(), msg.size(), sig[0].data()), 1) << path_name(path);
      Bytes bad = sig[0];
      bad[40 + round] ^= 4;  // a z coefficient
      EXPECT_EQ(mldsa44_verify(pk[0].data(), msg.data(), msg.size(), bad.data()), 0) << path_name(path);
    }
  }
}

}  // namespace
