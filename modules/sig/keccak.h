// Incremental SHAKE and the four-way Keccak used by the ML-DSA samplers.
// Internal to the sig module (and its tests); callers use sig/sig.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orbel::sig {

inline constexpr size_t shake128_rate = 168;
inline constexpr size_t shake256_rate = 136;

// One SHAKE instance: absorb any number of parts, then squeeze any number of
// bytes. Holds secret-dependent data when fed secrets; wipe() it afterwards.
struct Shake {
  uint64_t state[25];
  size_t rate;
  size_t pos;  // absorbing: bytes taken into the current block; squeezing: bytes used of it
  bool squeezing;

  explicit Shake(size_t rate_bytes);
  void absorb(const uint8_t* in, size_t len);
  void squeeze(uint8_t* out, size_t len);
  // Whole blocks only, straight from the state; used right after absorbing.
  void squeeze_blocks(uint8_t* out, size_t blocks);
  void wipe();

 private:
  void finish_absorbing();
};

void shake128(uint8_t* out, size_t out_len, const uint8_t* in, size_t in_len);

// Four SHAKE instances run side by side over inputs of one common length; the
// permutation works on the four states at once.
struct ShakeX4 {
  alignas(32) uint64_t state[25][4];  // lane i of instance j at [i][j]
  size_t rate;

  // Absorbs in[0..3] (each len bytes) and pads; ready to squeeze.
  ShakeX4(size_t rate_bytes, const uint8_t* const in[4], size_t len);
  // Next `blocks` blocks of each instance into out[j] (rate * blocks bytes each).
  void squeeze_blocks(uint8_t* const out[4], size_t blocks);
  void wipe();
};

void keccak_f1600_x4(uint64_t state[25][4]);

}  // namespace orbel::sig
