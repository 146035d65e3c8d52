#include "core/sha256.hpp"

#include <atomic>
#include <condition_variable>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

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

// Files are read in pieces of this size, into buffers that each thread
// keeps, so hashing many files allocates once.
constexpr std::size_t kFilePiece = 256 * 1024;
// From this size on, a second thread reads the next piece while the caller
// hashes the last one; below it, starting the thread costs more than the
// overlap saves.
constexpr std::uint64_t kOverlapFromBytes = 8u << 20;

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
// the (ABEF, CDGH) register pair the instruction expects. Every round is
// written out so the message schedule lives in four registers: `w0` holds
// the words of this group, `w1`..`w3` the next three, and each group rotates
// them.
#define ORBEL_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

// Rounds 4g .. 4g+3, and the schedule work that those rounds make room for:
// w1 is finished (it needs w0, the group before's w3 and the message words
// 13 to 16 back), w3 gets its first half. Groups near the ends skip what is
// not needed there.
template <int g>
ORBEL_SHA_TARGET void sha_group(__m128i& abef, __m128i& cdgh, __m128i w0, __m128i& w1, __m128i& w3) {
  __m128i wk = _mm_add_epi32(w0, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound) + g));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  if constexpr (g >= 3 && g < 15) {
    w1 = _mm_add_epi32(w1, _mm_alignr_epi8(w0, w3, 4));
    w1 = _mm_sha256msg2_epu32(w1, w0);
  }
  wk = _mm_shuffle_epi32(wk, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
  if constexpr (g >= 1 && g < 13) w3 = _mm_sha256msg1_epu32(w3, w0);
}

__attribute__((target("sha,sse4.1,ssse3")))
void compress_sha_ni(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);              // CDAB
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);            // EFGH
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);    // ABEF
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);         // CDGH

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_save = abef;
    const __m128i cdgh_save = cdgh;
    const auto* in = reinterpret_cast<const __m128i*>(data);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
    sha_group<0>(abef, cdgh, m0, m1, m3);
    sha_group<1>(abef, cdgh, m1, m2, m0);
    sha_group<2>(abef, cdgh, m2, m3, m1);
    sha_group<3>(abef, cdgh, m3, m0, m2);
    sha_group<4>(abef, cdgh, m0, m1, m3);
    sha_group<5>(abef, cdgh, m1, m2, m0);
    sha_group<6>(abef, cdgh, m2, m3, m1);
    sha_group<7>(abef, cdgh, m3, m0, m2);
    sha_group<8>(abef, cdgh, m0, m1, m3);
    sha_group<9>(abef, cdgh, m1, m2, m0);
    sha_group<10>(abef, cdgh, m2, m3, m1);
    sha_group<11>(abef, cdgh, m3, m0, m2);
    sha_group<12>(abef, cdgh, m0, m1, m3);
    sha_group<13>(abef, cdgh, m1, m2, m0);
    sha_group<14>(abef, cdgh, m2, m3, m1);
    sha_group<15>(abef, cdgh, m3, m0, m2);
    abef = _mm_add_epi32(abef, abef_save);
    cdgh = _mm_add_epi32(cdgh, cdgh_save);
  }

  tmp = _mm_shuffle_epi32(abef, 0x1B);          // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);         // DCHG
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0);      // DCBA
  cdgh = _mm_alignr_epi8(cdgh, tmp, 8);         // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), cdgh);
}

#undef ORBEL_SHA_TARGET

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

std::span<const std::uint8_t> as_bytes(const std::byte* data, std::size_t size) {
  return {reinterpret_cast<const std::uint8_t*>(data), size};
}

// One of this thread's two read buffers, made on first use (not zeroed).
std::byte* thread_piece(int which) {
  thread_local std::unique_ptr<std::byte[]> pieces[2];
  auto& piece = pieces[which];
  if (!piece) piece.reset(new std::byte[kFilePiece]);
  return piece.get();
}

// Bytes read (0 at the end), or none on an error. A broken pipe ends the
// input like the end of the file does.
std::optional<std::size_t> read_piece(platform::FileReader& file, std::byte* piece) {
  auto got = file.read(std::span(piece, kFilePiece));
  if (got) return *got;
  if (got.error().is(ErrorKind::kBrokenPipe)) return 0;
  return std::nullopt;
}

bool hash_serial(platform::FileReader& file, Sha256& hash) {
  std::byte* piece = thread_piece(0);
  for (;;) {
    const auto got = read_piece(file, piece);
    if (!got) return false;
    if (*got == 0) return true;
    hash.update(as_bytes(piece, *got));
  }
}

// The reader thread fills one piece while this thread hashes the other; each
// piece goes back and forth between them, marked full or empty.
bool hash_overlapped(platform::FileReader& file, Sha256& hash) {
  struct Slot {
    std::size_t size = 0;
    bool full = false;
    bool failed = false;
  };
  std::mutex mutex;
  std::condition_variable_any changed;
  Slot slots[2];
  std::byte* const pieces[2] = {thread_piece(0), thread_piece(1)};

  // Joined when this function returns, which it does only once the reader
  // has stopped at the end or an error.
  std::jthread reader([&](std::stop_token stop) {
    for (int i = 0;; i ^= 1) {
      {
        std::unique_lock lock(mutex);
        if (!changed.wait(lock, stop, [&] { return !slots[i].full; })) return;
      }
      const auto got = read_piece(file, pieces[i]);
      {
        std::lock_guard lock(mutex);
        slots[i] = {got.value_or(0), true, !got};
      }
      changed.notify_all();
      if (!got || *got == 0) return;
    }
  });

  for (int i = 0;; i ^= 1) {
    Slot slot;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[i].full; });
      slot = slots[i];
    }
    if (slot.failed) return false;
    if (slot.size == 0) return true;
    hash.update(as_bytes(pieces[i], slot.size));
    {
      std::lock_guard lock(mutex);
      slots[i].full = false;
    }
    changed.notify_all();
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
  // An empty span may have no storage at all, and memcpy must not be given
  // a null pointer even for no bytes.
  if (bytes.empty()) return;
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
  Sha256 hash;
  const auto size = file.size();
  const bool hashed = size && *size >= kOverlapFromBytes ? hash_overlapped(file, hash) : hash_serial(file, hash);
  if (!hashed) return std::nullopt;
  return hex_lower(hash.finish());
}

}  // namespace orbel
