// ML-DSA (FIPS 204): key generation from a seed, hedged signing and
// verification for ML-DSA-44, verification for ML-DSA-65. Pure form with an
// empty context. Arithmetic in Montgomery form, as the reference code does.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "sig/keccak.h"
#include "sig/mldsa_internal.h"
#include "sig/mldsa_kernels.h"
#include "sig/sig.h"

namespace orbel::sig::mldsa {

// Derives ML-DSA keys from a 32-byte seed, signs with ML-DSA-44 and verifies both parameter sets.
// Polynomials go through a kernel table to be transformed, multiplied pointwise and transformed
// back; the AVX2 table is taken when use_avx2() holds and one is returned, otherwise the portable
// one. Signing re-derives the key from the seed, then repeats attempts with new masks until one
// passes the bounds. Verification rebuilds the signer's rounded vector from the public key and
// signature and compares challenge hashes. Sums of products are reduced before the inverse
// transform, and coefficients are made non-negative before they are rounded.
const Kernels& kernels() {
  const Kernels* fast = use_avx2() ? avx2_kernels() : nullptr;
  return fast ? *fast : portable_kernels;
}

namespace {

constexpr int D = 13;
constexpr size_t SEED_BYTES = 32;
constexpr size_t CRH_BYTES = 64;
constexpr size_t TR_BYTES = 64;

// K and L are the rows and columns of the matrix, ETA bounds the secret coefficients, TAU counts
// the nonzero challenge coefficients and OMEGA caps the hints in a signature. GAMMA2 comes to
// 95232 here.
struct Mldsa44 {
  static constexpr int K = 4, L = 4, ETA = 2, TAU = 39, OMEGA = 80;
  static constexpr int32_t GAMMA1 = 1 << 17, GAMMA2 = (Q - 1) / 88;
  static constexpr size_t CTILDE_BYTES = 32;
};

struct Mldsa65 {
  static constexpr int K = 6, L = 5, ETA = 4, TAU = 49, OMEGA = 55;
  static constexpr int32_t GAMMA1 = 1 << 19, GAMMA2 = (Q - 1) / 32;
  static constexpr size_t CTILDE_BYTES = 48;
};

// Byte sizes and bit widths derived from a parameter set. A packed polynomial takes 32 bytes per
// bit of width, since 256 / 8 = 32. For ML-DSA-44, PK = 32 + 4*320 = 1312, SK = 64 + 64 + 8*96 +
// 4*416 = 2560 and SIG = 32 + 4*576 + 80 + 4 = 2420.
template <class P>
struct Sizes {
  // Largest magnitude a coefficient of challenge times secret can have: TAU terms of at most ETA
  // each, so 78 for ML-DSA-44 and 196 for ML-DSA-65.
  static constexpr int32_t BETA = P::TAU * P::ETA;
  static constexpr int Z_BITS = P::GAMMA1 == (1 << 17) ? 18 : 20;
  static constexpr int W1_BITS = P::GAMMA2 == (Q - 1) / 88 ? 6 : 4;
  static constexpr int ETA_BITS = P::ETA == 2 ? 3 : 4;
  static constexpr size_t T1_POLY = 320, T0_POLY = 416;
  static constexpr size_t Z_POLY = 32 * Z_BITS, W1_POLY = 32 * W1_BITS, ETA_POLY = 32 * ETA_BITS;
  static constexpr size_t PK = SEED_BYTES + P::K * T1_POLY;
  static constexpr size_t SK = 2 * SEED_BYTES + TR_BYTES + (P::K + P::L) * ETA_POLY + P::K * T0_POLY;
  static constexpr size_t SIG = P::CTILDE_BYTES + P::L * Z_POLY + P::OMEGA + P::K;
};

static_assert(Sizes<Mldsa44>::PK == MLDSA44_PUBLIC_KEY_BYTES);
static_assert(Sizes<Mldsa44>::SK == MLDSA44_SECRET_KEY_BYTES);
static_assert(Sizes<Mldsa44>::SIG == MLDSA44_SIGNATURE_BYTES);
static_assert(Sizes<Mldsa65>::PK == MLDSA65_PUBLIC_KEY_BYTES);
static_assert(Sizes<Mldsa65>::SIG == MLDSA65_SIGNATURE_BYTES);
static_assert(Mldsa44::GAMMA1 - Sizes<Mldsa44>::BETA == 130994);
static_assert(Mldsa65::GAMMA1 - Sizes<Mldsa65>::BETA == 524092);

// Aligned for the vector kernels.
struct alignas(32) Poly {
  int32_t c[N];
};

// Clears sizeof value bytes, so pass the object or array itself; given a pointer it would clear
// only the pointer.
template <class T>
void wipe(T& value) {
  sodium_memzero(&value, sizeof value);
}

// Clears the stack below the caller, where the calls it made kept secret
// values (the compiler's spills and copies that no wipe of a named buffer
// reaches). Enough for the deepest call chain of signing and key generation.
[[gnu::noinline]] void scrub_stack_below() {
  // The function is kept out of line so that this array gets a frame of its own below the caller,
  // over the stack that finished calls used.
  uint8_t area[32 * 1024];
  sodium_memzero(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

// ---- modular arithmetic and the transform ---------------------------------

// Representative in about [-6283008, 6283008].
constexpr int32_t reduce32(int32_t a) {
  // Divides by 2^23 with rounding, which is close to dividing by Q because 2^23 = Q + 8191. For a
  // = Q, t is 1 and the result 0. The addition must not overflow, so a has to stay below 2^31 -
  // 2^22.
  int32_t t = (a + (1 << 22)) >> 23;
  return a - t * Q;
}

// The shift gives an all-ones mask for a negative a, so Q is added without a branch: -1 becomes
// 8380416. The result lies in [0, Q) only if a was in [-Q, Q).
constexpr int32_t caddq(int32_t a) { return a + ((a >> 31) & Q); }

// One layer of butterflies; Len is a constant so that the inner loop has a
// fixed trip count and the compiler turns it into vector code.
template <int Len>
[[gnu::always_inline]] inline void ntt_layer(int32_t* a, int& k) {
  for (int start = 0; start < N; start += 2 * Len) {
    const int32_t zeta = zetas.v[++k];
    int32_t* lo = a + start;
    int32_t* hi = a + start + Len;
    for (int j = 0; j < Len; ++j) {
      int32_t t = montgomery_reduce(static_cast<int64_t>(zeta) * hi[j]);
      hi[j] = lo[j] - t;
      lo[j] = lo[j] + t;
    }
  }
}

// Undoes ntt_layer, walking the same twiddles backwards and negated. Only the differences are
// reduced; the sums in the lower half can double in magnitude with each layer.
template <int Len>
[[gnu::always_inline]] inline void invntt_layer(int32_t* a, int& k) {
  for (int start = 0; start < N; start += 2 * Len) {
    const int32_t zeta = -zetas.v[--k];
    int32_t* lo = a + start;
    int32_t* hi = a + start + Len;
    for (int j = 0; j < Len; ++j) {
      int32_t t = lo[j];
      lo[j] = t + hi[j];
      hi[j] = montgomery_reduce(static_cast<int64_t>(zeta) * (t - hi[j]));
    }
  }
}

// The counter k runs on across the layers: the first uses zeta 1, the next 2 and 3, and the last
// 128 to 255, so their order cannot change. Nothing is reduced between layers; each adds less than
// Q in magnitude, so input below Q ends below 9Q, well inside 32 bits.
void ntt_portable(int32_t* a) {
  int k = 0;
  ntt_layer<128>(a, k);
  ntt_layer<64>(a, k);
  ntt_layer<32>(a, k);
  ntt_layer<16>(a, k);
  ntt_layer<8>(a, k);
  ntt_layer<4>(a, k);
  ntt_layer<2>(a, k);
  ntt_layer<1>(a, k);
}

// The Montgomery factor 2^32 on the result cancels the 2^-32 of the
// pointwise products that precede it.
void invntt_portable(int32_t* a) {
  constexpr int32_t f = INVNTT_FACTOR;
  int k = N;
  invntt_layer<1>(a, k);
  invntt_layer<2>(a, k);
  invntt_layer<4>(a, k);
  invntt_layer<8>(a, k);
  invntt_layer<16>(a, k);
  invntt_layer<32>(a, k);
  invntt_layer<64>(a, k);
  // The distance-128 layer is written out so that the scaling factor folds into its two
  // multiplications. By now lo + hi can be the sum of 256 input coefficients; with inputs below Q
  // in magnitude that is under 256 * 8380417 = 2145386752, just short of 2^31. This is why
  // accumulated sums must be reduced before the call.
  for (int j = 0; j < N / 2; ++j) {
    const int32_t lo = a[j], hi = a[j + N / 2];
    a[j] = montgomery_reduce(static_cast<int64_t>(f) * (lo + hi));
    a[j + N / 2] = montgomery_reduce(static_cast<int64_t>(INVNTT_LAST_TWIDDLE) * (lo - hi));
  }
}

void ntt_all(Poly* p, int count) {
  const Kernels& k = kernels();
  for (int i = 0; i < count; ++i) k.ntt(p[i].c);
}

void invntt_all(Poly* p, int count) {
  const Kernels& k = kernels();
  for (int i = 0; i < count; ++i) k.invntt_tomont(p[i].c);
}

void reduce_all(Poly* p, int count) {
  for (int i = 0; i < count; ++i)
    for (int32_t& v : p[i].c) v = reduce32(v);
}

void caddq_all(Poly* p, int count) {
  for (int i = 0; i < count; ++i)
    for (int32_t& v : p[i].c) v = caddq(v);
}

void pointwise_portable(int32_t* r, const int32_t* a, const int32_t* b) {
  for (int j = 0; j < N; ++j) r[j] = montgomery_reduce(static_cast<int64_t>(a[j]) * b[j]);
}

// Adds to what r already holds, so the caller must set r first. Each product adds less than Q and
// the sum is left unreduced.
void pointwise_acc_portable(int32_t* r, const int32_t* a, const int32_t* b) {
  for (int j = 0; j < N; ++j) r[j] += montgomery_reduce(static_cast<int64_t>(a[j]) * b[j]);
}

void pointwise(Poly& r, const Poly& a, const Poly& b) { kernels().pointwise(r.c, a.c, b.c); }

void pointwise_acc(Poly& r, const Poly& a, const Poly& b) { kernels().pointwise_acc(r.c, a.c, b.c); }

// 1 when some coefficient has |a| >= bound (a already reduced).
bool exceeds(const Poly* p, int count, int32_t bound) {
  for (int i = 0; i < count; ++i)
    for (int32_t v : p[i].c) {
      // Absolute value without a branch: for v = -5 the mask keeps 2v = -10, and -5 + 10 = 5.
      int32_t abs = v - ((v >> 31) & (2 * v));
      if (abs >= bound) return true;
    }
  return false;
}

// ---- rounding --------------------------------------------------------------

// a in [0, q): a = a1 * 2^d + a0 with a0 in (-2^(d-1), 2^(d-1)].
inline int32_t power2round(int32_t& a0, int32_t a) {
  // Adding 4095 rather than 4096 before the shift sends the tie downwards: 4096 gives a1 = 0, a0 =
  // 4096, while 4097 gives a1 = 1, a0 = -4095.
  int32_t a1 = (a + (1 << (D - 1)) - 1) >> D;
  a0 = a - (a1 << D);
  return a1;
}

// Splits a, which must be in [0, Q), into a1 * 2 * GAMMA2 + a0 modulo Q, with a1 the nearest
// multiple. A multiplication and shift replace the division, so the time does not depend on a.
// With GAMMA2 = 95232, a = 200000 gives 1563, then a1 = 1 and a0 = 200000 - 190464 = 9536.
template <class P>
inline int32_t decompose(int32_t& a0, int32_t a) {
  int32_t a1 = (a + 127) >> 7;
  if constexpr (P::GAMMA2 == (Q - 1) / 32) {
    a1 = (a1 * 1025 + (1 << 21)) >> 22;
    a1 &= 15;
  } else {
    a1 = (a1 * 11275 + (1 << 23)) >> 24;
    // Turns 44 into 0 and leaves 0 to 43 alone, as the top of the range wraps round to the first
    // bucket.
    a1 ^= ((43 - a1) >> 31) & a1;
  }
  a0 = a - a1 * 2 * P::GAMMA2;
  // Brings a0 back to a small negative number after such a wrap: a = Q - 1 has a1 = 0 and a0 = Q -
  // 1, which becomes -1.
  a0 -= (((Q - 1) / 2 - a0) >> 31) & Q;
  return a1;
}

// Returns the high part of a, moved by one step when the hint is set: up if the low part is
// positive, down otherwise. The steps wrap, modulo 16 for ML-DSA-65 and modulo 44 for ML-DSA-44,
// where 43 goes up to 0 and 0 goes down to 43.
template <class P>
inline int32_t use_hint(int32_t a, int32_t hint) {
  int32_t a0;
  int32_t a1 = decompose<P>(a0, a);
  if (hint == 0) return a1;
  if constexpr (P::GAMMA2 == (Q - 1) / 32) {
    return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
  } else {
    if (a0 > 0) return a1 == 43 ? 0 : a1 + 1;
    return a1 == 0 ? 43 : a1 - 1;
  }
}

// Hint for the low part a0 = w0 - c*s2 + c*t0 and the high part a1 = w1.
template <class P>
inline int32_t make_hint(int32_t a0, int32_t a1) {
  // A set hint says that a0 has left the bucket of a1. The value -GAMMA2 normally belongs to the
  // bucket below, but stays in bucket 0, because 44 * 2 * GAMMA2 is Q - 1 and not Q, which shifts
  // the wrapped bucket by one.
  return (a0 > P::GAMMA2 || a0 < -P::GAMMA2 || (a0 == -P::GAMMA2 && a1 != 0)) ? 1 : 0;
}

// ---- bit packing (little-endian bit order, as BitPack defines) -------------

// Fixed widths, so each becomes straight-line code: groups of coefficients
// that fill whole bytes go through one 128-bit word. Offset != 0 stores
// offset - c, offset == 0 stores c itself.
template <int Bits>
struct PackGroup {
  // Eight coefficients when they fit in 128 bits, otherwise four. Width 13 gives 8 coefficients in
  // 13 bytes; width 18 would need 144 bits for eight, so it gives 4 in 9 bytes.
  static constexpr int coeffs = 8 * Bits <= 128 ? 8 : 4;
  static constexpr int bytes = coeffs * Bits / 8;
  static_assert(coeffs * Bits % 8 == 0 && Bits <= 24);
};

inline uint64_t load64(const uint8_t* in) {
  uint64_t v;
  std::memcpy(&v, in, sizeof v);
  return v;
}

inline void store64(uint8_t* out, uint64_t v) { std::memcpy(out, &v, sizeof v); }

// Groups of more than 8 bytes are read and written as two 64-bit words that
// overlap, never through a narrower copy (which the CPU cannot forward to a
// wide load) and never past the group.
template <int Bytes>
inline unsigned __int128 load_le(const uint8_t* in) {
  if constexpr (std::endian::native != std::endian::little) {
    unsigned __int128 v = 0;
    for (int i = Bytes - 1; i >= 0; --i) v = (v << 8) | in[i];
    return v;
  } else if constexpr (Bytes <= 8) {
    uint64_t v = 0;
    std::memcpy(&v, in, Bytes);
    return v;
  } else {
    // The second load ends at the group's last byte, and the shift drops the bytes that the first
    // load already covers. For 9 bytes it reads bytes 1 to 8 and shifts by 56, leaving byte 8.
    const uint64_t hi = load64(in + Bytes - 8) >> (8 * (16 - Bytes));
    return load64(in) | (static_cast<unsigned __int128>(hi) << 64);
  }
}

template <int Bytes>
inline void store_le(uint8_t* out, unsigned __int128 v) {
  if constexpr (std::endian::native != std::endian::little) {
    for (int i = 0; i < Bytes; ++i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  } else if constexpr (Bytes <= 8) {
    const uint64_t w = static_cast<uint64_t>(v);
    std::memcpy(out, &w, Bytes);
  } else {
    store64(out, static_cast<uint64_t>(v));
    // The overlapping bytes are written twice with the same values, so the order of the two stores
    // does not matter.
    store64(out + Bytes - 8, static_cast<uint64_t>(v >> (8 * (Bytes - 8))));
  }
}

// Writes 32 * Bits bytes. The stored value, c or Offset - c, must lie in [0, 2^Bits), because the
// mask silently cuts off higher bits. With width 3 and offset 2, the coefficients 2 to -2 are
// stored as 0 to 4.
template <int Bits, int32_t Offset>
void pack(uint8_t* out, const Poly& p) {
  using G = PackGroup<Bits>;
  constexpr uint32_t mask = (1u << Bits) - 1;
  for (int g = 0; g < N; g += G::coeffs, out += G::bytes) {
    unsigned __int128 acc = 0;
#pragma GCC unroll 8
    for (int i = 0; i < G::coeffs; ++i) {
      const int32_t c = p.c[g + i];
      const uint32_t v = static_cast<uint32_t>(Offset != 0 ? Offset - c : c) & mask;
      acc |= static_cast<unsigned __int128>(v) << (i * Bits);
    }
    store_le<G::bytes>(out, acc);
  }
}

// Inverse of pack for the same width and offset. It accepts any bit pattern, so range checks are
// left to the caller; width 18 with offset 2^17 yields values from -131071 to 131072.
template <int Bits, int32_t Offset>
void unpack(Poly& p, const uint8_t* in) {
  using G = PackGroup<Bits>;
  constexpr uint32_t mask = (1u << Bits) - 1;
  for (int g = 0; g < N; g += G::coeffs, in += G::bytes) {
    const unsigned __int128 acc = load_le<G::bytes>(in);
#pragma GCC unroll 8
    for (int i = 0; i < G::coeffs; ++i) {
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(acc >> (i * Bits)) & mask);
      p.c[g + i] = Offset != 0 ? Offset - v : v;
    }
  }
}

// Writes the positions of the ones, polynomial after polynomial, into the first OMEGA bytes, then
// K running totals. Ones at 3 and 7 in h[0] and at 5 in h[1] give 3, 7, 5 and totals 2, 3, 3, 3. h
// must hold at most OMEGA ones, or the positions would run into the totals; sign_attempt44 rejects
// before that.
template <class P>
void hint_bit_pack(uint8_t* out, const Poly* h) {
  std::memset(out, 0, P::OMEGA + P::K);
  int index = 0;
  for (int i = 0; i < P::K; ++i) {
    for (int j = 0; j < N; ++j)
      if (h[i].c[j] != 0) out[index++] = static_cast<uint8_t>(j);
    out[P::OMEGA + i] = static_cast<uint8_t>(index);
  }
}

// HintBitUnpack: indices strictly increasing within a polynomial, counts not
// decreasing and at most omega, unused index bytes zero; otherwise refused.
template <class P>
bool hint_bit_unpack(Poly* h, const uint8_t* in) {
  int index = 0;
  for (int i = 0; i < P::K; ++i) {
    std::memset(h[i].c, 0, sizeof h[i].c);
    const int end = in[P::OMEGA + i];
    // The totals come from the signature and can be as large as 255, so this check has to precede
    // the reads of in[j] below.
    if (end < index || end > P::OMEGA) return false;
    for (int j = index; j < end; ++j) {
      if (j > index && in[j - 1] >= in[j]) return false;
      h[i].c[in[j]] = 1;
    }
    index = end;
  }
  for (int j = index; j < P::OMEGA; ++j)
    if (in[j] != 0) return false;
  return true;
}

// ---- samplers ---------------------------------------------------------------

int rej_uniform_portable(int32_t* a, int ctr, const uint8_t* buf, size_t len) {
  // Fills a from index ctr and returns the new count, so a later call can resume with more bytes.
  // Three bytes make one 23-bit candidate. Both 168 and 840 are multiples of 3, so no candidate is
  // split between blocks.
  for (size_t pos = 0; ctr < N && pos + 3 <= len; pos += 3) {
    uint32_t t = buf[pos] | (uint32_t{buf[pos + 1]} << 8) | (uint32_t{buf[pos + 2]} << 16);
    t &= 0x7FFFFF;
    if (t < static_cast<uint32_t>(Q)) a[ctr++] = static_cast<int32_t>(t);
  }
  return ctr;
}

// Coefficients in [-2, 2] from half-bytes; 15 is rejected so that the five
// values stay equally likely.
int rej_bounded_poly_eta2(int32_t* a, int ctr, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; ctr < N && pos < len; ++pos) {
    uint32_t t0 = buf[pos] & 0x0F;
    uint32_t t1 = buf[pos] >> 4;
    // The 15 accepted values fall on each remainder three times; 7, for instance, has remainder 2
    // and gives 0.
    if (t0 < 15) a[ctr++] = 2 - static_cast<int32_t>(t0 % 5);
    // The low half-byte may just have filled the last slot, so the count is tested again.
    if (t1 < 15 && ctr < N) a[ctr++] = 2 - static_cast<int32_t>(t1 % 5);
  }
  return ctr;
}

constexpr size_t UNIFORM_FIRST_BLOCKS = 5;  // 840 bytes: enough for 256 coefficients most of the time

// RejNTTPoly for up to four matrix entries at once; entry e is row e / L,
// column e % L, seeded with rho ‖ column ‖ row.
template <class P>
void expand_a_batch(Poly* const out[4], int first_entry, int count, const uint8_t rho[32]) {
  uint8_t seeds[4][SEED_BYTES + 2];
  const uint8_t* in[4];
  for (int j = 0; j < 4; ++j) {
    // In a short batch the spare instances repeat the last entry, which keeps their seeds
    // initialized; their output is not used. ML-DSA-65 has 30 entries, so its last batch holds
    // two.
    int e = first_entry + (j < count ? j : count - 1);
    std::memcpy(seeds[j], rho, SEED_BYTES);
    // For ML-DSA-65, entry 7 is row 1, column 2, and its seed ends in the bytes 2, 1.
    seeds[j][SEED_BYTES] = static_cast<uint8_t>(e % P::L);
    seeds[j][SEED_BYTES + 1] = static_cast<uint8_t>(e / P::L);
    in[j] = seeds[j];
  }
  ShakeX4 x(shake128_rate, in, sizeof seeds[0]);
  alignas(8) uint8_t buf[4][UNIFORM_FIRST_BLOCKS * shake128_rate];
  uint8_t* bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
  x.squeeze_blocks(bufs, UNIFORM_FIRST_BLOCKS);
  int ctr[4];
  bool more = false;
  for (int j = 0; j < count; ++j) {
    ctr[j] = kernels().rej_uniform(out[j]->c, 0, buf[j], sizeof buf[j]);
    more |= ctr[j] < N;
  }
  // The four instances advance together, so a finished polynomial's stream is squeezed too, but
  // its buffer is skipped. The extra block goes to the start of each buffer.
  while (more) {
    x.squeeze_blocks(bufs, 1);
    more = false;
    for (int j = 0; j < count; ++j) {
      if (ctr[j] < N) ctr[j] = kernels().rej_uniform(out[j]->c, ctr[j], buf[j], shake128_rate);
      more |= ctr[j] < N;
    }
  }
}

template <class P>
void expand_a(Poly (&mat)[P::K][P::L], const uint8_t rho[32]) {
  constexpr int entries = P::K * P::L;
  for (int e = 0; e < entries; e += 4) {
    int count = entries - e < 4 ? entries - e : 4;
    Poly* out[4];
    for (int j = 0; j < 4; ++j) {
      int k = e + (j < count ? j : 0);
      out[j] = &mat[k / P::L][k % P::L];
    }
    expand_a_batch<P>(out, e, count, rho);
  }
}

// Seeds of the form seed64 ‖ nonce (16-bit little-endian), four at once.
struct NonceSeeds {
  uint8_t bytes[4][CRH_BYTES + 2];
  const uint8_t* in[4];

  // The pointers in in[] refer to this object's own bytes, so it must not be copied or outlived by
  // them. first_nonce + 3 must fit in 16 bits; higher bits are dropped and nonces would repeat.
  NonceSeeds(const uint8_t seed[CRH_BYTES], unsigned first_nonce) {
    for (int j = 0; j < 4; ++j) {
      std::memcpy(bytes[j], seed, CRH_BYTES);
      bytes[j][CRH_BYTES] = static_cast<uint8_t>((first_nonce + j) & 0xFF);
      bytes[j][CRH_BYTES + 1] = static_cast<uint8_t>((first_nonce + j) >> 8);
      in[j] = bytes[j];
    }
  }
  ~NonceSeeds() { sodium_memzero(bytes, sizeof bytes); }
};

// RejBoundedPoly (eta = 2) for four polynomials with nonces first..first+3.
void expand_s_four(Poly* out, const uint8_t rho_prime[CRH_BYTES], unsigned first_nonce) {
  NonceSeeds seeds(rho_prime, first_nonce);
  ShakeX4 x(shake256_rate, seeds.in, sizeof seeds.bytes[0]);
  alignas(8) uint8_t buf[4][shake256_rate];
  uint8_t* bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
  int ctr[4] = {0, 0, 0, 0};
  // One block holds 272 half-bytes, of which 255 are accepted on average, so a second block is
  // often needed for 256 coefficients.
  for (bool more = true; more;) {
    x.squeeze_blocks(bufs, 1);
    more = false;
    for (int j = 0; j < 4; ++j) {
      if (ctr[j] < N) ctr[j] = rej_bounded_poly_eta2(out[j].c, ctr[j], buf[j], shake256_rate);
      more |= ctr[j] < N;
    }
  }
  x.wipe();
  wipe(buf);
}

// ExpandMask for four polynomials with nonces kappa..kappa+3.
template <class P>
void expand_mask_four(Poly* out, const uint8_t rho_pp[CRH_BYTES], unsigned kappa) {
  constexpr size_t bytes = Sizes<P>::Z_POLY;
  // Rounds up to whole blocks: the 576 bytes of ML-DSA-44 need 5 blocks, and the last 104 bytes
  // squeezed go unused.
  constexpr size_t blocks = (bytes + shake256_rate - 1) / shake256_rate;
  NonceSeeds seeds(rho_pp, kappa);
  ShakeX4 x(shake256_rate, seeds.in, sizeof seeds.bytes[0]);
  alignas(8) uint8_t buf[4][blocks * shake256_rate];
  uint8_t* bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
  x.squeeze_blocks(bufs, blocks);
  for (int j = 0; j < 4; ++j) unpack<Sizes<P>::Z_BITS, P::GAMMA1>(out[j], buf[j]);
  x.wipe();
  wipe(buf);
}

// Expands the challenge hash into a polynomial with exactly TAU coefficients of 1 or -1 and the
// rest zero, by a shuffle that grows from the top TAU positions. Signer and verifier call it on
// the same bytes and must get the same polynomial.
template <class P>
void sample_in_ball(Poly& c, const uint8_t* ctilde) {
  Shake s(shake256_rate);
  s.absorb(ctilde, P::CTILDE_BYTES);
  uint8_t buf[shake256_rate];
  s.squeeze(buf, sizeof buf);
  // The first eight bytes supply the signs, one bit per nonzero coefficient, which is enough as
  // TAU is at most 49. Positions are read from byte 8 on.
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  size_t pos = 8;
  std::memset(c.c, 0, sizeof c.c);
  for (int i = N - P::TAU; i < N; ++i) {
    unsigned b;
    // Values above i are thrown away rather than reduced, which keeps the position uniform over 0
    // to i.
    do {
      if (pos >= sizeof buf) {
        s.squeeze(buf, sizeof buf);
        pos = 0;
      }
      b = buf[pos++];
    } while (b > static_cast<unsigned>(i));
    // The old value must move to i before b is overwritten. If b equals i, the copy changes
    // nothing and the sign lands on i.
    c.c[i] = c.c[b];
    c.c[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
  s.wipe();
  wipe(buf);
}

// mu = H(tr ‖ 0 ‖ 0 ‖ M, 64): the pure form with an empty context.
void message_representative(uint8_t mu[CRH_BYTES], const uint8_t tr[TR_BYTES],
                            const uint8_t* msg, size_t len) {
  static constexpr uint8_t pure_empty_context[2] = {0, 0};
  Shake s(shake256_rate);
  s.absorb(tr, TR_BYTES);
  s.absorb(pure_empty_context, 2);
  // An empty message may come with a null pointer, which is then not passed on.
  if (len) s.absorb(msg, len);
  s.squeeze(mu, CRH_BYTES);
  s.wipe();
}

// ---- verification -----------------------------------------------------------

template <class P>
struct VerifyWork {
  Poly z[P::L];
  Poly h[P::K];
  Poly t1[P::K];
  Poly w[P::K];
  Poly a[4];
  Poly c;
  uint8_t w1_packed[P::K * Sizes<P>::W1_POLY];
  uint8_t tr[TR_BYTES], mu[CRH_BYTES];
  uint8_t ctilde2[P::CTILDE_BYTES];
};

// Returns 1 for a valid signature and 0 otherwise. A·z - c·t1·2^d equals the signer's w - c·s2 +
// c·t0, and the hints correct its high part to the signer's w1. Hashing that with mu must give
// back the challenge at the start of sig.
template <class P>
int verify_in(VerifyWork<P>& wk, const uint8_t* pk, const uint8_t* msg, size_t msg_len, const uint8_t* sig) {
  using S = Sizes<P>;

  const uint8_t* ctilde = sig;
  for (int i = 0; i < P::L; ++i)
    unpack<S::Z_BITS, P::GAMMA1>(wk.z[i], sig + P::CTILDE_BYTES + i * S::Z_POLY);
  if (!hint_bit_unpack<P>(wk.h, sig + P::CTILDE_BYTES + P::L * S::Z_POLY)) return 0;
  // The unpacked z is already centred around zero, so it can be compared directly; this has to
  // happen before the transform overwrites it.
  if (exceeds(wk.z, P::L, P::GAMMA1 - S::BETA)) return 0;

  shake256_3(wk.tr, sizeof wk.tr, pk, S::PK, nullptr, 0, nullptr, 0);
  message_representative(wk.mu, wk.tr, msg, msg_len);

  sample_in_ball<P>(wk.c, ctilde);
  kernels().ntt(wk.c.c);
  ntt_all(wk.z, P::L);
  for (int i = 0; i < P::K; ++i) {
    unpack<10, 0>(wk.t1[i], pk + SEED_BYTES + i * S::T1_POLY);
    // t1 has 10 bits, so the largest result is 1023 * 8192 = 8380416, exactly Q - 1.
    for (int32_t& v : wk.t1[i].c) v <<= D;
  }
  ntt_all(wk.t1, P::K);

  // w = A·z - c·t1·2^d, with A streamed four entries at a time.
  for (int i = 0; i < P::K; ++i) {
    pointwise(wk.w[i], wk.c, wk.t1[i]);
    // Negating the product first lets the accumulating kernel, which only adds, complete the
    // subtraction.
    for (int32_t& v : wk.w[i].c) v = -v;
  }
  constexpr int entries = P::K * P::L;
  for (int e = 0; e < entries; e += 4) {
    int count = entries - e < 4 ? entries - e : 4;
    Poly* out[4] = {&wk.a[0], &wk.a[1], &wk.a[2], &wk.a[3]};
    // The public key starts with rho, so pk itself serves as the 32-byte matrix seed.
    expand_a_batch<P>(out, e, count, pk);
    for (int j = 0; j < count; ++j)
      pointwise_acc(wk.w[(e + j) / P::L], wk.a[j], wk.z[(e + j) % P::L]);
  }
  reduce_all(wk.w, P::K);
  invntt_all(wk.w, P::K);
  caddq_all(wk.w, P::K);
  for (int i = 0; i < P::K; ++i) {
    // Replaces w in place by its corrected high part, which is at most 43 or 15 and so fits the 6
    // or 4 bits packed next.
    for (int j = 0; j < N; ++j) wk.w[i].c[j] = use_hint<P>(wk.w[i].c[j], wk.h[i].c[j]);
    pack<S::W1_BITS, 0>(wk.w1_packed + i * S::W1_POLY, wk.w[i]);
  }

  shake256_3(wk.ctilde2, sizeof wk.ctilde2, wk.mu, sizeof wk.mu, wk.w1_packed, sizeof wk.w1_packed, nullptr, 0);
  return sodium_memcmp(ctilde, wk.ctilde2, P::CTILDE_BYTES) == 0 ? 1 : 0;
}

// The work area stays on the stack and is cleared on every way out.
template <class P>
int verify(const uint8_t* pk, const uint8_t* msg, size_t msg_len, const uint8_t* sig) {
  VerifyWork<P> wk;
  const int valid = verify_in<P>(wk, pk, msg, msg_len, sig);
  wipe(wk);
  return valid;
}

// ---- ML-DSA-44 key generation and signing -----------------------------------

using P44 = Mldsa44;
using S44 = Sizes<P44>;

// out = A * v for ML-DSA-44, with v in the transform domain; out comes back
// in normal form, reduced (not yet made non-negative).
void matrix_times44(Poly out[P44::K], const Poly mat[P44::K][P44::L], const Poly v_hat[P44::L]) {
  for (int i = 0; i < P44::K; ++i) {
    std::memset(out[i].c, 0, sizeof out[i].c);
    for (int j = 0; j < P44::L; ++j) pointwise_acc(out[i], mat[i][j], v_hat[j]);
  }
  reduce_all(out, P44::K);
  invntt_all(out, P44::K);
}

// What key generation derives from the seed: the public key and, in the
// forms signing works with, the matrix and the secret vectors. All of it but
// the public key is secret.
struct Key44 {
  uint8_t expanded[2 * SEED_BYTES + CRH_BYTES];  // rho ‖ rho' ‖ K
  uint8_t tr[TR_BYTES];
  uint8_t pk[S44::PK];
  Poly mat[P44::K][P44::L];
  // derive_key44 leaves s2 and t0 in normal form, which keygen44 needs for packing. sign44 later
  // transforms both in place, so they cannot be packed after that.
  Poly s1[P44::L], s2[P44::K];
  Poly s1_hat[P44::L];
  Poly t1[P44::K], t0[P44::K];

  const uint8_t* rho() const { return expanded; }
  // rho takes bytes 0 to 31, rho' 32 to 95, and this part 96 to 127.
  const uint8_t* key() const { return expanded + SEED_BYTES + CRH_BYTES; }
};

// Hashes the seed with the matrix dimensions into three parts, samples s1, s2 and the matrix from
// them, computes t = A·s1 + s2 and splits it into t1, which is published, and t0. tr is the hash
// of the packed public key, so it must come last.
void derive_key44(Key44& k, const uint8_t seed[SEED_BYTES]) {
  static constexpr uint8_t dims[2] = {P44::K, P44::L};
  shake256_3(k.expanded, sizeof k.expanded, seed, SEED_BYTES, dims, 2, nullptr, 0);
  const uint8_t* rho_prime = k.expanded + SEED_BYTES;

  static_assert(P44::K == 4 && P44::L == 4, "s1 and s2 are drawn four at a time");
  expand_s_four(k.s1, rho_prime, 0);
  // s1 used nonces 0 to 3, so s2 starts at 4; sharing a nonce would make polynomials of the two
  // vectors equal.
  expand_s_four(k.s2, rho_prime, P44::L);
  expand_a<P44>(k.mat, k.rho());

  std::memcpy(k.s1_hat, k.s1, sizeof k.s1);
  ntt_all(k.s1_hat, P44::L);
  matrix_times44(k.t1, k.mat, k.s1_hat);
  for (int i = 0; i < P44::K; ++i)
    for (int j = 0; j < N; ++j) {
      // s2 is added before the sign is corrected, as the sum can be negative and power2round needs
      // a non-negative input.
      const int32_t t = caddq(k.t1[i].c[j] + k.s2[i].c[j]);
      k.t1[i].c[j] = power2round(k.t0[i].c[j], t);
    }

  std::memcpy(k.pk, k.rho(), SEED_BYTES);
  for (int i = 0; i < P44::K; ++i) pack<10, 0>(k.pk + SEED_BYTES + i * S44::T1_POLY, k.t1[i]);
  shake256_3(k.tr, sizeof k.tr, k.pk, S44::PK, nullptr, 0, nullptr, 0);
}

// Lays out the secret key as rho, K, tr, s1, s2, t0, that is 32 + 32 + 64 + 384 + 384 + 1664 =
// 2560 bytes. rho' is not stored.
void keygen44(uint8_t* pk, uint8_t* sk, const uint8_t seed[SEED_BYTES]) {
  Key44 k;
  derive_key44(k, seed);
  std::memcpy(pk, k.pk, S44::PK);
  uint8_t* out = sk;
  std::memcpy(out, k.rho(), SEED_BYTES);
  out += SEED_BYTES;
  std::memcpy(out, k.key(), SEED_BYTES);
  out += SEED_BYTES;
  std::memcpy(out, k.tr, TR_BYTES);
  out += TR_BYTES;
  for (int i = 0; i < P44::L; ++i, out += S44::ETA_POLY) pack<S44::ETA_BITS, P44::ETA>(out, k.s1[i]);
  for (int i = 0; i < P44::K; ++i, out += S44::ETA_POLY) pack<S44::ETA_BITS, P44::ETA>(out, k.s2[i]);
  for (int i = 0; i < P44::K; ++i, out += S44::T0_POLY) pack<D, 1 << (D - 1)>(out, k.t0[i]);
  wipe(k);
}

// Working storage of one signing attempt; all of it depends on the secret key.
struct Attempt {
  Poly y[P44::L], z[P44::L];
  Poly w1[P44::K], w0[P44::K], h[P44::K];
  Poly c;
  uint8_t w1_packed[P44::K * S44::W1_POLY];
};

// One attempt of the signing loop; 1 with the signature written, 0 when
// rejected. Each bound is checked as soon as its polynomial is known.
int sign_attempt44(Attempt& at, const Key44& k, const uint8_t mu[CRH_BYTES], const uint8_t rho_pp[CRH_BYTES],
                   unsigned attempt, uint8_t* sig) {
  constexpr int32_t beta = S44::BETA;
  const Kernels& kern = kernels();
  static_assert(P44::L == 4, "the mask is drawn four polynomials at a time");
  // Each attempt takes four nonces of its own, attempt 3 using 12 to 15, so no mask repeats
  // between attempts.
  expand_mask_four<P44>(at.y, rho_pp, P44::L * attempt);
  // z serves as scratch for the transformed mask, while y keeps the normal form that is added to
  // c·s1 below.
  std::memcpy(at.z, at.y, sizeof at.y);
  ntt_all(at.z, P44::L);
  matrix_times44(at.w1, k.mat, at.z);
  caddq_all(at.w1, P44::K);
  for (int i = 0; i < P44::K; ++i) {
    for (int j = 0; j < N; ++j) at.w1[i].c[j] = decompose<P44>(at.w0[i].c[j], at.w1[i].c[j]);
    pack<S44::W1_BITS, 0>(at.w1_packed + i * S44::W1_POLY, at.w1[i]);
  }
  // The challenge goes straight into the signature buffer, so a rejected attempt leaves bytes
  // there; sign44 overwrites or zeroes them.
  shake256_3(sig, P44::CTILDE_BYTES, mu, CRH_BYTES, at.w1_packed, sizeof at.w1_packed, nullptr, 0);
  sample_in_ball<P44>(at.c, sig);
  kern.ntt(at.c.c);

  for (int j = 0; j < P44::L; ++j) {
    kern.pointwise(at.z[j].c, at.c.c, k.s1_hat[j].c);
    kern.invntt_tomont(at.z[j].c);
    for (int n = 0; n < N; ++n) at.z[j].c[n] = reduce32(at.z[j].c[n] + at.y[j].c[n]);
    // Larger values of z = y + c·s1 would depend on the secret, so the attempt is dropped. The
    // bound is 131072 - 78 = 130994.
    if (exceeds(&at.z[j], 1, P44::GAMMA1 - beta)) return 0;
  }
  int hints = 0;
  for (int i = 0; i < P44::K; ++i) {
    // h holds c·s2 first, then c·t0, and finally the hints. s2 and t0 must already be in the
    // transform domain.
    kern.pointwise(at.h[i].c, at.c.c, k.s2[i].c);
    kern.invntt_tomont(at.h[i].c);
    for (int n = 0; n < N; ++n) at.w0[i].c[n] = reduce32(at.w0[i].c[n] - at.h[i].c[n]);
    // With this bound, c·s2, at most beta in size, cannot move w into another bucket, so the w1
    // that was hashed still holds.
    if (exceeds(&at.w0[i], 1, P44::GAMMA2 - beta)) return 0;

    kern.pointwise(at.h[i].c, at.c.c, k.t0[i].c);
    kern.invntt_tomont(at.h[i].c);
    for (int32_t& v : at.h[i].c) v = reduce32(v);
    // Keeps c·t0 under half a bucket, so that a one-step hint is enough to undo it.
    if (exceeds(&at.h[i], 1, P44::GAMMA2)) return 0;
    for (int n = 0; n < N; ++n) {
      at.h[i].c[n] = make_hint<P44>(at.w0[i].c[n] + at.h[i].c[n], at.w1[i].c[n]);
      hints += at.h[i].c[n];
    }
    if (hints > P44::OMEGA) return 0;
  }
  for (int j = 0; j < P44::L; ++j)
    pack<S44::Z_BITS, P44::GAMMA1>(sig + P44::CTILDE_BYTES + j * S44::Z_POLY, at.z[j]);
  hint_bit_pack<P44>(sig + P44::CTILDE_BYTES + P44::L * S44::Z_POLY, at.h);
  return 1;
}

// Derives the key and expands the matrix once, then runs the attempts.
int sign44(const uint8_t seed[SEED_BYTES], const uint8_t rnd[MLDSA_RND_BYTES], const uint8_t* msg,
           size_t msg_len, uint8_t* sig, unsigned max_attempts) {
  // One object holds the secrets of the whole call, so a single wipe at the end covers them.
  struct Work {
    Key44 key;
    uint8_t mu[CRH_BYTES];
    uint8_t rho_pp[CRH_BYTES];
    Attempt at;
  } wk;
  Key44& k = wk.key;
  derive_key44(k, seed);
  message_representative(wk.mu, k.tr, msg, msg_len);
  {
    // The mask seed depends on the key, the caller's randomness and the message, so even with a
    // repeated rnd different messages get different masks.
    Shake s(shake256_rate);
    s.absorb(k.key(), SEED_BYTES);
    s.absorb(rnd, MLDSA_RND_BYTES);
    s.absorb(wk.mu, CRH_BYTES);
    s.squeeze(wk.rho_pp, CRH_BYTES);
    s.wipe();
  }
  // s1 is already transformed, for the public key.
  ntt_all(k.s2, P44::K);
  ntt_all(k.t0, P44::K);

  int result = 0;
  for (unsigned attempt = 0; attempt < max_attempts && !result; ++attempt) {
    wipe(wk.at);
    result = sign_attempt44(wk.at, k, wk.mu, wk.rho_pp, attempt, sig);
  }
  // After max_attempts rejections, or with max_attempts of 0, the caller gets 0 and a zeroed
  // signature rather than leftovers of a rejected attempt.
  if (!result) std::memset(sig, 0, S44::SIG);
  wipe(wk);
  // Runs last, when the calls that handled secrets have returned and their stack frames can be
  // overwritten.
  scrub_stack_below();
  return result;
}

}  // namespace

// The entries are positional and must keep the same order as in avx2_kernel_table.
const Kernels portable_kernels = {ntt_portable, invntt_portable, pointwise_portable, pointwise_acc_portable,
                                  rej_uniform_portable};

}  // namespace orbel::sig::mldsa

using namespace orbel::sig;
using namespace orbel::sig::mldsa;

extern "C" void mldsa44_keygen_from_seed(uint8_t public_key[1312], uint8_t secret_key[2560],
                                         const uint8_t seed[32]) {
  keygen44(public_key, secret_key, seed);
}

// Builds the full key pair, since the public key needs s1 and s2, and clears the secret half
// before returning. The result is 1 on every call.
extern "C" int mldsa44_public_key_from_seed(const uint8_t seed[32], uint8_t public_key[1312]) {
  uint8_t sk[MLDSA44_SECRET_KEY_BYTES];
  keygen44(public_key, sk, seed);
  sodium_memzero(sk, sizeof sk);
  scrub_stack_below();
  return 1;
}

extern "C" int mldsa44_sign(const uint8_t seed[32], const uint8_t rnd[32], const uint8_t* message,
                            size_t message_len, uint8_t signature[2420]) {
  return sign44(seed, rnd, message, message_len, signature, MLDSA44_MAX_SIGN_ATTEMPTS);
}

int orbel::sig::mldsa44_sign_bounded(const uint8_t seed[32], const uint8_t rnd[32], const uint8_t* message,
                                     size_t message_len, uint8_t signature[2420], unsigned max_attempts) {
  // The caller can lower the number of attempts but not raise it above the built-in maximum.
  return sign44(seed, rnd, message, message_len, signature,
                std::min(max_attempts, static_cast<unsigned>(MLDSA44_MAX_SIGN_ATTEMPTS)));
}

extern "C" int mldsa44_verify(const uint8_t public_key[1312], const uint8_t* message,
                              size_t message_len, const uint8_t signature[2420]) {
  return verify<Mldsa44>(public_key, message, message_len, signature);
}

extern "C" int mldsa65_verify(const uint8_t public_key[1952], const uint8_t* message,
                              size_t message_len, const uint8_t signature[3309]) {
  return verify<Mldsa65>(public_key, message, message_len, signature);
}
