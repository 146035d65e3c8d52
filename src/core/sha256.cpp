#include "core/sha256.hpp"

#include <atomic>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>
#include <vector>

#include "platform/fs.hpp"

namespace orbel {
namespace {

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::size_t kFilePiece = 65536;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{data[4 * i]} << 24) | (std::uint32_t{data[4 * i + 1]} << 16) |
             (std::uint32_t{data[4 * i + 2]} << 8) | std::uint32_t{data[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// The x86 SHA extensions: two rounds per sha256rnds2, with the state kept as
// the (ABEF, CDGH) register pair the instruction expects.
__attribute__((target("sha,sse4.1,ssse3")))
void compress_sha_ni(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);        // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);  // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  const __m128i* k = reinterpret_cast<const __m128i*>(kRound);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_save = state0;
    const __m128i cdgh_save = state1;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
    for (int group = 0; group < 16; ++group) {
      __m128i& m = msg[group & 3];
      __m128i wk = _mm_add_epi32(m, _mm_load_si128(k + group));
      state1 = _mm_sha256rnds2_epu32(state1, state0, wk);
      if (group >= 3 && group < 15) {
        // Schedule the message words four groups ahead.
        __m128i& next = msg[(group + 1) & 3];
        __m128i carry = _mm_alignr_epi8(m, msg[(group + 3) & 3], 4);
        next = _mm_add_epi32(next, carry);
        next = _mm_sha256msg2_epu32(next, m);
      }
      wk = _mm_shuffle_epi32(wk, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, wk);
      if (group >= 1 && group < 13) {
        msg[(group + 3) & 3] = _mm_sha256msg1_epu32(msg[(group + 3) & 3], m);
      }
    }
    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);     // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);  // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

// 255 not tested yet, 1 SHA extensions, 0 portable.
std::atomic<std::uint8_t> processor_byte{255};
std::atomic<Sha256Path> forced_path{Sha256Path::kAuto};

bool detect_sha_extensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool sse2 = d & (1u << 26), ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  bool sha = b & (1u << 29);
  return sse2 && ssse3 && sse41 && sha;
}

void sha256_compress(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  bool use_sha;
  switch (forced_path.load(std::memory_order_relaxed)) {
    case Sha256Path::kPortable: use_sha = false; break;
    case Sha256Path::kShaExtensions: use_sha = true; break;
    default: use_sha = sha256_cpu_has_sha_extensions(); break;
  }
  if (use_sha) {
    compress_sha_ni(state, data, blocks);
  } else {
    compress_portable(state, data, blocks);
  }
}

}  // namespace

bool sha256_cpu_has_sha_extensions() {
  std::uint8_t cached = processor_byte.load(std::memory_order_relaxed);
  if (cached == 255) {
    // Two threads may test at once; both store the same answer.
    cached = detect_sha_extensions() ? 1 : 0;
    processor_byte.store(cached, std::memory_order_relaxed);
  }
  return cached == 1;
}

void sha256_select_path(Sha256Path path) { forced_path.store(path); }

Sha256::Sha256() { std::memcpy(state_, kInit, sizeof state_); }

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (fill_ > 0) {
    std::size_t take = std::min(n, 64 - fill_);
    std::memcpy(block_ + fill_, p, take);
    fill_ += take;
    p += take;
    n -= take;
    if (fill_ < 64) return;
    sha256_compress(state_, block_, 1);
    ++blocks_;
    fill_ = 0;
  }
  if (std::size_t whole = n / 64) {
    sha256_compress(state_, p, whole);
    blocks_ += whole;
    p += whole * 64;
    n -= whole * 64;
  }
  std::memcpy(block_, p, n);
  fill_ = n;
}

Sha256Digest Sha256::finish() {
  const std::uint64_t bit_length = (blocks_ * 64 + fill_) * 8;
  std::uint8_t tail[128] = {};
  std::memcpy(tail, block_, fill_);
  tail[fill_] = 0x80;
  const std::size_t tail_blocks = fill_ + 1 + 8 <= 64 ? 1 : 2;
  for (int i = 0; i < 8; ++i) {
    tail[tail_blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
  }
  sha256_compress(state_, tail, tail_blocks);
  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  // Start afresh so a reused hasher never continues a finished message.
  *this = Sha256();
  return digest;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hex_lower(hash.finish());
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  platform::FileReader file;
  if (!file.open(path)) return std::nullopt;
  std::vector<std::byte> piece(kFilePiece);
  Sha256 hash;
  for (;;) {
    auto got = file.read(piece);
    if (!got) {
      // A broken pipe ends the input like the end of the file does.
      if (got.error().code == EPIPE) break;
      return std::nullopt;
    }
    if (*got == 0) break;
    hash.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), *got));
  }
  return hex_lower(hash.finish());
}

}  // namespace orbel
