// Keccak-f[1600] and SHAKE128/SHAKE256 (domain suffix 0x1F, final bit 0x80).

#include "sig/keccak.h"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sig/mldsa_kernels.h"
#include "sig/sig.h"

// The vector lanes below never cross a non-inlined call by value, so the ABI
// note about passing 32-byte vectors without AVX does not concern us.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orbel::sig {
namespace {

struct KeccakTables {
  std::array<uint64_t, 24> round_constant{};
  std::array<int, 25> rho{};      // rotation of lane x + 5y
  std::array<int, 25> pi_dest{};  // where lane x + 5y lands after pi
};

// Derived the way the permutation is defined (the rho walk and the rc LFSR),
// so no hand-copied table can hide a typo.
constexpr KeccakTables make_tables() {
  KeccakTables t;
  int x = 1, y = 0;
  for (int step = 0; step < 24; ++step) {
    t.rho[x + 5 * y] = ((step + 1) * (step + 2) / 2) % 64;
    int next_y = (2 * x + 3 * y) % 5;
    x = y;
    y = next_y;
  }
  for (int xx = 0; xx < 5; ++xx)
    for (int yy = 0; yy < 5; ++yy) t.pi_dest[xx + 5 * yy] = yy + 5 * ((2 * xx + 3 * yy) % 5);
  unsigned lfsr = 1;
  auto rc_bit = [&lfsr]() {
    unsigned bit = lfsr & 1;
    lfsr = (lfsr & 0x80) ? ((lfsr << 1) ^ 0x71) & 0xFF : (lfsr << 1) & 0xFF;
    return bit;
  };
  for (int round = 0; round < 24; ++round) {
    uint64_t rc = 0;
    for (int j = 0; j < 7; ++j)
      if (rc_bit()) rc |= uint64_t{1} << ((1 << j) - 1);
    t.round_constant[round] = rc;
  }
  return t;
}

constexpr KeccakTables tables = make_tables();
static_assert(tables.round_constant[0] == 1 && tables.round_constant[23] == 0x8000000080008008ULL);

// The row-wise round reads pi backwards; check that against its definition.
constexpr bool pi_source_matches() {
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y)
      if (tables.pi_dest[(x + 3 * y) % 5 + 5 * x] != x + 5 * y) return false;
  return true;
}
static_assert(pi_source_matches());

template <class T>
[[gnu::always_inline]] inline T rotl(const T& v, int n) {
  return (v << n) | (v >> ((64 - n) & 63));
}

// One round from `in` to `out`, a row at a time: each output row needs five
// rotated lanes only, which keeps few values alive at once.
template <class T>
[[gnu::always_inline]] inline void keccak_round(const T* in, T* out, uint64_t round_constant) {
  T c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = in[x] ^ in[x + 5] ^ in[x + 10] ^ in[x + 15] ^ in[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    T b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      // Lane (x, y) after pi comes from lane (x + 3y, x) before it.
      const int src = (x + 3 * y) % 5 + 5 * x;
      b[x] = rotl(T(in[src] ^ d[src % 5]), tables.rho[src]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) out[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  out[0] ^= round_constant;
}

template <class T>
[[gnu::always_inline]] inline void keccak_rounds(T* a) {
  T e[25];
  for (int round = 0; round < 24; round += 2) {
    keccak_round(a, e, tables.round_constant[round]);
    keccak_round(e, a, tables.round_constant[round + 1]);
  }
  sodium_memzero(e, sizeof e);
}

inline uint64_t load64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void store64_le(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline void xor_byte(uint64_t* state, size_t index, uint8_t byte) {
  state[index / 8] ^= uint64_t{byte} << (8 * (index % 8));
}

inline uint8_t state_byte(const uint64_t* state, size_t index) {
  return static_cast<uint8_t>(state[index / 8] >> (8 * (index % 8)));
}

constexpr uint8_t shake_domain = 0x1F;

}  // namespace

namespace {

// The rounds work on the lanes in place through this type, which may alias
// them and needs no more alignment than they have.
using u64x4 = uint64_t __attribute__((vector_size(32), may_alias, aligned(8)));

[[gnu::always_inline]] inline void permute_x4(uint64_t state[25][4]) {
  keccak_rounds(reinterpret_cast<u64x4*>(state));
}

void permute_x4_portable(uint64_t state[25][4]) { permute_x4(state); }

#if defined(__x86_64__) && defined(__GNUC__)
// The same code with four lanes a register.
[[gnu::target("avx2")]] void permute_x4_avx2(uint64_t state[25][4]) { permute_x4(state); }
#else
void permute_x4_avx2(uint64_t state[25][4]) { permute_x4(state); }
#endif

}  // namespace

void keccak_f1600_x4(uint64_t state[25][4]) {
  if (use_avx2()) {
    permute_x4_avx2(state);
  } else {
    permute_x4_portable(state);
  }
}

Shake::Shake(size_t rate_bytes) : state{}, rate(rate_bytes), pos(0), squeezing(false) {}

void Shake::absorb(const uint8_t* in, size_t len) {
  while (len > 0 && pos != 0) {
    xor_byte(state, pos++, *in++);
    --len;
    if (pos == rate) {
      keccak_f1600(state);
      pos = 0;
    }
  }
  while (len >= rate) {
    for (size_t i = 0; i < rate / 8; ++i) state[i] ^= load64_le(in + 8 * i);
    keccak_f1600(state);
    in += rate;
    len -= rate;
  }
  for (size_t i = 0; i < len; ++i) xor_byte(state, pos++, in[i]);
}

void Shake::finish_absorbing() {
  xor_byte(state, pos, shake_domain);
  xor_byte(state, rate - 1, 0x80);
  keccak_f1600(state);
  pos = 0;
  squeezing = true;
}

void Shake::squeeze(uint8_t* out, size_t len) {
  if (!squeezing) finish_absorbing();
  while (len > 0) {
    if (pos == rate) {
      keccak_f1600(state);
      pos = 0;
    }
    if (pos == 0 && len >= rate) {
      for (size_t i = 0; i < rate / 8; ++i) store64_le(out + 8 * i, state[i]);
      out += rate;
      len -= rate;
      pos = rate;
      continue;
    }
    *out++ = state_byte(state, pos++);
    --len;
  }
}

void Shake::squeeze_blocks(uint8_t* out, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) squeeze(out + i * rate, rate);
}

void Shake::wipe() { sodium_memzero(state, sizeof state); }

void shake128(uint8_t* out, size_t out_len, const uint8_t* in, size_t in_len) {
  Shake s(shake128_rate);
  s.absorb(in, in_len);
  s.squeeze(out, out_len);
  s.wipe();
}

ShakeX4::ShakeX4(size_t rate_bytes, const uint8_t* const in[4], size_t len)
    : state{}, rate(rate_bytes) {
  size_t done = 0;
  while (len - done >= rate) {
    for (int j = 0; j < 4; ++j)
      for (size_t i = 0; i < rate / 8; ++i) state[i][j] ^= load64_le(in[j] + done + 8 * i);
    keccak_f1600_x4(state);
    done += rate;
  }
  // The last, padded block of each instance, assembled whole and taken in
  // a word at a time.
  uint8_t block[200];
  for (int j = 0; j < 4; ++j) {
    std::memset(block, 0, rate);
    std::memcpy(block, in[j] + done, len - done);
    block[len - done] = shake_domain;
    block[rate - 1] |= 0x80;
    for (size_t i = 0; i < rate / 8; ++i) state[i][j] ^= load64_le(block + 8 * i);
  }
  sodium_memzero(block, sizeof block);
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// Four lanes of the four instances are a 4x4 block of words; transposed, each
// row is 32 consecutive output bytes of one instance.
[[gnu::target("avx2")]] void store_blocks_avx2(uint8_t* const out[4], size_t offset, const uint64_t state[25][4],
                                               size_t words) {
  size_t i = 0;
  for (; i + 4 <= words; i += 4) {
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[i]));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[i + 1]));
    const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[i + 2]));
    const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[i + 3]));
    const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
    const __m256i rows[4] = {_mm256_permute2x128_si256(t0, t2, 0x20), _mm256_permute2x128_si256(t1, t3, 0x20),
                             _mm256_permute2x128_si256(t0, t2, 0x31), _mm256_permute2x128_si256(t1, t3, 0x31)};
    for (int j = 0; j < 4; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[j] + offset + 8 * i), rows[j]);
  }
  for (; i < words; ++i)
    for (int j = 0; j < 4; ++j) std::memcpy(out[j] + offset + 8 * i, &state[i][j], 8);
}

}  // namespace
#endif

void ShakeX4::squeeze_blocks(uint8_t* const out[4], size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    keccak_f1600_x4(state);
#if defined(__x86_64__) && defined(__GNUC__)
    if (use_avx2()) {
      store_blocks_avx2(out, b * rate, state, rate / 8);
      continue;
    }
#endif
    for (int j = 0; j < 4; ++j)
      for (size_t i = 0; i < rate / 8; ++i) store64_le(out[j] + b * rate + 8 * i, state[i][j]);
  }
}

void ShakeX4::wipe() { sodium_memzero(state, sizeof state); }

}  // namespace orbel::sig

extern "C" void keccak_f1600(uint64_t state[25]) { orbel::sig::keccak_rounds(state); }

extern "C" void shake256_3(uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len,
                           const uint8_t* b, size_t b_len, const uint8_t* c, size_t c_len) {
  orbel::sig::Shake s(orbel::sig::shake256_rate);
  if (a_len) s.absorb(a, a_len);
  if (b_len) s.absorb(b, b_len);
  if (c_len) s.absorb(c, c_len);
  s.squeeze(out, out_len);
  s.wipe();
}
