// AVX2 forms of the ML-DSA kernels: eight coefficients a register.
//
// The transforms keep 64 coefficients (eight registers) in registers across
// three layers at a time. The three lowest layers pair coefficients within a
// register, so those run on a transposed 8x8 block and the block is
// transposed back: memory sees the same order as the portable code, and
// every value is the same, as each butterfly does the same arithmetic.
//
// Everything here is compiled for AVX2 and has internal linkage, so that no
// AVX2 copy of a shared inline function can stand in for the portable one;
// hence plain arrays and no library templates.

#include "sig/mldsa_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

namespace orbel::sig::mldsa {
namespace {

// ---- constants ----------------------------------------------------------------

// Per-lane twiddles for the three in-register layers of 64-coefficient block
// b, in the transposed layout (register j, lane l holds coefficient
// 64b + 8l + j): [0] for distance 4, [1..2] for distance 2 (registers 0-3,
// 4-7), [3..6] for distance 1 (register pairs 0-1, 2-3, 4-5, 6-7).
struct LaneZetas {
  alignas(32) int32_t z[4][7][8];
  alignas(32) int32_t zq[4][7][8];
};

// zetas[i] for the forward transform; -zetas[i] for the inverse, whose
// butterfly at coefficient c for distance d uses index 256/d - 1 - c/(2d).
constexpr int32_t fwd_zeta(int index) { return zetas.v[index]; }
constexpr int32_t inv_zeta(int index) { return -zetas.v[index]; }

constexpr LaneZetas make_lane_zetas(bool inverse) {
  LaneZetas t{};
  #pragma GCC unroll 8
  for (int b = 0; b < 4; ++b)
    for (int l = 0; l < 8; ++l) {
      int idx[7];
      if (!inverse) {
        idx[0] = 32 + 8 * b + l;
        for (int h = 0; h < 2; ++h) idx[1 + h] = 64 + 16 * b + 2 * l + h;
        for (int h = 0; h < 4; ++h) idx[3 + h] = 128 + 32 * b + 4 * l + h;
      } else {
        idx[0] = 63 - (8 * b + l);
        for (int h = 0; h < 2; ++h) idx[1 + h] = 127 - (16 * b + 2 * l + h);
        for (int h = 0; h < 4; ++h) idx[3 + h] = 255 - (32 * b + 4 * l + h);
      }
      for (int s = 0; s < 7; ++s) {
        const int32_t z = inverse ? inv_zeta(idx[s]) : fwd_zeta(idx[s]);
        t.z[b][s][l] = z;
        t.zq[b][s][l] = times_qinv(z);
      }
    }
  return t;
}

constexpr LaneZetas fwd_lane = make_lane_zetas(false);
constexpr LaneZetas inv_lane = make_lane_zetas(true);

// ---- Montgomery products ------------------------------------------------------

using V = __m256i;

inline V odd_to_even(V a) { return _mm256_srli_epi64(a, 32); }

// The high halves of 64-bit values: even lanes from `even`, odd lanes from
// `odd`.
inline V high_halves(V even, V odd) {
  return _mm256_blend_epi32(_mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(even))), odd, 0xAA);
}

// (p - t * q) / 2^32 for the even and the odd lanes. The low halves of p and
// t * q are equal, so the high halves subtract without a borrow and a 32-bit
// subtraction serves.
inline V montgomery_high(V p_even, V p_odd, V t_even, V t_odd) {
  return high_halves(_mm256_sub_epi32(p_even, t_even), _mm256_sub_epi32(p_odd, t_odd));
}

// A twiddle in both lane parities, with its multiple of q^-1.
struct Twiddle {
  V z_even, z_odd, zq_even, zq_odd;
};

inline Twiddle broadcast_twiddle(int32_t z) {
  const V zv = _mm256_set1_epi32(z), zq = _mm256_set1_epi32(times_qinv(z));
  return {zv, zv, zq, zq};
}

inline Twiddle lane_twiddle(const int32_t* z, const int32_t* zq) {
  const V zv = _mm256_load_si256(reinterpret_cast<const V*>(z));
  const V zqv = _mm256_load_si256(reinterpret_cast<const V*>(zq));
  return {zv, odd_to_even(zv), zqv, odd_to_even(zqv)};
}

// a * z * 2^-32, per lane, exactly as the scalar Montgomery reduction.
inline V mul_twiddle(V a, const Twiddle& w, V q) {
  const V a_odd = odd_to_even(a);
  V t_even = _mm256_mul_epi32(a, w.zq_even);
  V t_odd = _mm256_mul_epi32(a_odd, w.zq_odd);
  const V p_even = _mm256_mul_epi32(a, w.z_even);
  const V p_odd = _mm256_mul_epi32(a_odd, w.z_odd);
  t_even = _mm256_mul_epi32(t_even, q);
  t_odd = _mm256_mul_epi32(t_odd, q);
  return montgomery_high(p_even, p_odd, t_even, t_odd);
}

// a * b * 2^-32 for two vectors of coefficients.
inline V mul_lanes(V a, V b, V q, V qinv) {
  const V p_even = _mm256_mul_epi32(a, b);
  const V p_odd = _mm256_mul_epi32(odd_to_even(a), odd_to_even(b));
  V t_even = _mm256_mul_epi32(p_even, qinv);
  V t_odd = _mm256_mul_epi32(p_odd, qinv);
  t_even = _mm256_mul_epi32(t_even, q);
  t_odd = _mm256_mul_epi32(t_odd, q);
  return montgomery_high(p_even, p_odd, t_even, t_odd);
}

// Cooley-Tukey: (lo, hi) -> (lo + z*hi, lo - z*hi).
inline void ct(V& lo, V& hi, const Twiddle& w, V q) {
  const V t = mul_twiddle(hi, w, q);
  hi = _mm256_sub_epi32(lo, t);
  lo = _mm256_add_epi32(lo, t);
}

// Gentleman-Sande: (lo, hi) -> (lo + hi, z*(lo - hi)).
inline void gs(V& lo, V& hi, const Twiddle& w, V q) {
  const V t = lo;
  lo = _mm256_add_epi32(t, hi);
  hi = mul_twiddle(_mm256_sub_epi32(t, hi), w, q);
}

// Register pairs two apart within each half of eight: (0, 2) and (1, 3) with
// one twiddle, (4, 6) and (5, 7) with another.
template <void (*Butterfly)(V&, V&, const Twiddle&, V)>
inline void two_apart(V r[8], const Twiddle& low, const Twiddle& high, V q) {
  Butterfly(r[0], r[2], low, q);
  Butterfly(r[1], r[3], low, q);
  Butterfly(r[4], r[6], high, q);
  Butterfly(r[5], r[7], high, q);
}

inline void transpose8(V r[8]) {
  const V t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const V t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const V t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const V t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

inline V load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
inline V loadu(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline void store(int32_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
inline void storeu(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }

// Eight registers from (to) p, p + stride, ..., p + 7 * stride.
inline void load8(V r[8], const int32_t* p, int stride) {
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = load(p + stride * i);
}

inline void store8(int32_t* p, int stride, const V r[8]) {
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) store(p + stride * i, r[i]);
}

// ---- transforms -----------------------------------------------------------------

// Coefficient arrays are 32-byte aligned (Poly is alignas(32)).
void ntt(int32_t* a) {
  const V q = _mm256_set1_epi32(Q);
  // Distances 128, 64, 32: registers o + 4m, m = 0..7, hold coefficient
  // 32m + 8o + lane.
  #pragma GCC unroll 8
  for (int o = 0; o < 4; ++o) {
    V r[8];
    load8(r, a + 8 * o, 32);
    const Twiddle w1 = broadcast_twiddle(zetas.v[1]);
    #pragma GCC unroll 8
    for (int m = 0; m < 4; ++m) ct(r[m], r[m + 4], w1, q);
    const Twiddle w2 = broadcast_twiddle(zetas.v[2]), w3 = broadcast_twiddle(zetas.v[3]);
    two_apart<ct>(r, w2, w3, q);
    #pragma GCC unroll 8
    for (int m = 0; m < 8; m += 2) ct(r[m], r[m + 1], broadcast_twiddle(zetas.v[4 + m / 2]), q);
    store8(a + 8 * o, 32, r);
  }
  // Distances 16 down to 1 within each 64-coefficient block.
  #pragma GCC unroll 8
  for (int b = 0; b < 4; ++b) {
    int32_t* blk = a + 64 * b;
    V r[8];
    load8(r, blk, 8);
    const Twiddle w16a = broadcast_twiddle(zetas.v[8 + 2 * b]), w16b = broadcast_twiddle(zetas.v[9 + 2 * b]);
    two_apart<ct>(r, w16a, w16b, q);
    #pragma GCC unroll 8
    for (int v = 0; v < 8; v += 2) ct(r[v], r[v + 1], broadcast_twiddle(zetas.v[16 + 4 * b + v / 2]), q);
    transpose8(r);
    const Twiddle w4 = lane_twiddle(fwd_lane.z[b][0], fwd_lane.zq[b][0]);
    #pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) ct(r[j], r[j + 4], w4, q);
    const Twiddle w2a = lane_twiddle(fwd_lane.z[b][1], fwd_lane.zq[b][1]);
    const Twiddle w2b = lane_twiddle(fwd_lane.z[b][2], fwd_lane.zq[b][2]);
    two_apart<ct>(r, w2a, w2b, q);
    #pragma GCC unroll 8
    for (int j = 0; j < 8; j += 2)
      ct(r[j], r[j + 1], lane_twiddle(fwd_lane.z[b][3 + j / 2], fwd_lane.zq[b][3 + j / 2]), q);
    transpose8(r);
    store8(blk, 8, r);
  }
}

void invntt_tomont(int32_t* a) {
  const V q = _mm256_set1_epi32(Q);
  #pragma GCC unroll 8
  for (int b = 0; b < 4; ++b) {
    int32_t* blk = a + 64 * b;
    V r[8];
    load8(r, blk, 8);
    transpose8(r);
    #pragma GCC unroll 8
    for (int j = 0; j < 8; j += 2)
      gs(r[j], r[j + 1], lane_twiddle(inv_lane.z[b][3 + j / 2], inv_lane.zq[b][3 + j / 2]), q);
    const Twiddle w2a = lane_twiddle(inv_lane.z[b][1], inv_lane.zq[b][1]);
    const Twiddle w2b = lane_twiddle(inv_lane.z[b][2], inv_lane.zq[b][2]);
    two_apart<gs>(r, w2a, w2b, q);
    const Twiddle w4 = lane_twiddle(inv_lane.z[b][0], inv_lane.zq[b][0]);
    #pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) gs(r[j], r[j + 4], w4, q);
    transpose8(r);
    #pragma GCC unroll 8
    for (int v = 0; v < 8; v += 2) gs(r[v], r[v + 1], broadcast_twiddle(inv_zeta(31 - (4 * b + v / 2))), q);
    const Twiddle w16a = broadcast_twiddle(inv_zeta(15 - 2 * b)), w16b = broadcast_twiddle(inv_zeta(14 - 2 * b));
    two_apart<gs>(r, w16a, w16b, q);
    store8(blk, 8, r);
  }
  const Twiddle f = broadcast_twiddle(INVNTT_FACTOR), last = broadcast_twiddle(INVNTT_LAST_TWIDDLE);
  #pragma GCC unroll 8
  for (int o = 0; o < 4; ++o) {
    V r[8];
    load8(r, a + 8 * o, 32);
    #pragma GCC unroll 8
    for (int m = 0; m < 8; m += 2) gs(r[m], r[m + 1], broadcast_twiddle(inv_zeta(7 - m / 2)), q);
    const Twiddle w64a = broadcast_twiddle(inv_zeta(3)), w64b = broadcast_twiddle(inv_zeta(2));
    two_apart<gs>(r, w64a, w64b, q);
    // Distance 128 with the final factor: lo + hi times it, lo - hi times
    // the twiddle that has it folded in.
    #pragma GCC unroll 8
    for (int m = 0; m < 4; ++m) {
      store(a + 32 * m + 8 * o, mul_twiddle(_mm256_add_epi32(r[m], r[m + 4]), f, q));
      store(a + 32 * (m + 4) + 8 * o, mul_twiddle(_mm256_sub_epi32(r[m], r[m + 4]), last, q));
    }
  }
}

void pointwise(int32_t* r, const int32_t* a, const int32_t* b) {
  const V q = _mm256_set1_epi32(Q), qinv = _mm256_set1_epi32(QINV);
  #pragma GCC unroll 8
  for (int j = 0; j < N; j += 8) store(r + j, mul_lanes(load(a + j), load(b + j), q, qinv));
}

void pointwise_acc(int32_t* r, const int32_t* a, const int32_t* b) {
  const V q = _mm256_set1_epi32(Q), qinv = _mm256_set1_epi32(QINV);
  #pragma GCC unroll 8
  for (int j = 0; j < N; j += 8)
    store(r + j, _mm256_add_epi32(load(r + j), mul_lanes(load(a + j), load(b + j), q, qinv)));
}

// ---- rejection sampling ---------------------------------------------------------

// For each 8-bit mask of accepted lanes, the accepted lane numbers first.
struct CompressTable {
  alignas(8) uint8_t lanes[256][8];
};

constexpr CompressTable make_compress_table() {
  CompressTable t{};
  #pragma GCC unroll 8
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int l = 0; l < 8; ++l)
      if (m & (1 << l)) t.lanes[m][n++] = static_cast<uint8_t>(l);
  }
  return t;
}

constexpr CompressTable compress_table = make_compress_table();

int rej_uniform(int32_t* a, int ctr, const uint8_t* buf, size_t len) {
  const V bound = _mm256_set1_epi32(Q);
  const V mask = _mm256_set1_epi32(0x7FFFFF);
  // Bytes 0-11 of the 24 to the low lane, 12-23 to the high lane (which
  // starts at byte 8 after the permute), three bytes per 32-bit lane.
  const V spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                    4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  size_t pos = 0;
  // Each step reads 32 bytes and takes 24; it writes eight lanes, of which
  // the accepted ones are kept.
  while (ctr <= N - 8 && pos + 32 <= len) {
    V v = _mm256_loadu_si256(reinterpret_cast<const V*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), mask);
    const V ok = _mm256_cmpgt_epi32(bound, v);
    const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
    const V idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(compress_table.lanes[m])));
    storeu(a + ctr, _mm256_permutevar8x32_epi32(v, idx));
    ctr += __builtin_popcount(m);
    pos += 24;
  }
  for (; ctr < N && pos + 3 <= len; pos += 3) {
    uint32_t t = buf[pos] | (uint32_t{buf[pos + 1]} << 8) | (uint32_t{buf[pos + 2]} << 16);
    t &= 0x7FFFFF;
    if (t < static_cast<uint32_t>(Q)) a[ctr++] = static_cast<int32_t>(t);
  }
  return ctr;
}

}  // namespace

// Defined while the AVX2 target is still on, as it refers to the kernels.
extern const Kernels avx2_kernel_table;
const Kernels avx2_kernel_table = {ntt, invntt_tomont, pointwise, pointwise_acc, rej_uniform};

}  // namespace orbel::sig::mldsa

#pragma GCC pop_options

namespace orbel::sig::mldsa {

const Kernels* avx2_kernels() {
  // The CPU model may be asked for before the library's constructors ran.
  static const bool usable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return usable ? &avx2_kernel_table : nullptr;
}

}  // namespace orbel::sig::mldsa

#else

namespace orbel::sig::mldsa {
const Kernels* avx2_kernels() { return nullptr; }
}  // namespace orbel::sig::mldsa

#endif
