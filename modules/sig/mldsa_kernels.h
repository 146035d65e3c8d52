// The arithmetic kernels of ML-DSA: a portable form, and an AVX2 form that
// is chosen at run time where the CPU has it. Both give the same results,
// word for word, so everything around them is shared. Internal to the sig
// module (and its tests); callers use sig/sig.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orbel::sig::mldsa {

inline constexpr int N = 256;
inline constexpr int32_t Q = 8380417;
inline constexpr int32_t QINV = 58728449;  // q^-1 mod 2^32

struct ZetaTable {
  int32_t v[N];
};

// v[i] = 1753^bitrev8(i) * 2^32 mod q, centred; index 0 is unused.
constexpr ZetaTable make_zetas() {
  ZetaTable z{};
  for (int i = 0; i < N; ++i) {
    int rev = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) rev |= 1 << (7 - b);
    int64_t v = 1;
    for (int e = 0; e < rev; ++e) v = v * 1753 % Q;
    v = (v << 32) % Q;
    if (v > Q / 2) v -= Q;
    z.v[i] = static_cast<int32_t>(v);
  }
  z.v[0] = 0;
  return z;
}

inline constexpr ZetaTable zetas = make_zetas();
static_assert(zetas.v[1] == 25847 && zetas.v[255] == 1976782);

// The helpers below have internal linkage: the AVX2 code includes this
// header too, and no copy of them compiled for AVX2 may be shared with the
// portable code.

// The lowest 32 bits of x * QINV, as the Montgomery reduction needs them.
static constexpr int32_t times_qinv(int32_t x) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(QINV));
}

// a * 2^-32 mod q, in (-q, q) for |a| < 2^31 q.
static constexpr int32_t montgomery_reduce(int64_t a) {
  const int32_t t = times_qinv(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a))));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * Q) >> 32);
}

// 2^64 / 256 mod q: the inverse transform's final factor, which leaves the
// Montgomery factor 2^32 on its result.
inline constexpr int32_t INVNTT_FACTOR = 41978;

// The twiddle of the inverse transform's last layer with that factor folded
// in, so that its upper half takes one product instead of two.
inline constexpr int32_t INVNTT_LAST_TWIDDLE = montgomery_reduce(int64_t{-zetas.v[1]} * INVNTT_FACTOR);

struct Kernels {
  // Forward transform, natural coefficient order in and bit-reversed order
  // out (the order the matrix is sampled in), no reduction.
  void (*ntt)(int32_t* a);
  // Inverse transform; the result carries the Montgomery factor 2^32.
  void (*invntt_tomont)(int32_t* a);
  // r = a * b * 2^-32, and r += a * b * 2^-32.
  void (*pointwise)(int32_t* r, const int32_t* a, const int32_t* b);
  void (*pointwise_acc)(int32_t* r, const int32_t* a, const int32_t* b);
  // Appends to a[ctr..256) the 23-bit values below q read from buf (3 bytes
  // each); returns the new count.
  int (*rej_uniform)(int32_t* a, int ctr, const uint8_t* buf, size_t len);
};

extern const Kernels portable_kernels;

// The AVX2 kernels, or null where this build or this CPU has none.
const Kernels* avx2_kernels();

// The kernels in use: AVX2 where available, unless the portable ones are forced.
const Kernels& kernels();

}  // namespace orbel::sig::mldsa

namespace orbel::sig {

// Whether the vector code of the module (ML-DSA kernels, four-way Keccak)
// runs: yes where the CPU has AVX2, unless force_portable_code(true).
bool use_avx2();

}  // namespace orbel::sig
