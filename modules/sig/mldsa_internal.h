// ML-DSA internals that the module's tests reach for. Callers use sig/sig.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orbel::sig {

// mldsa44_sign with the attempt bound as a parameter, so that tests can reach
// the give-up path without 16382 rejections in a row.
int mldsa44_sign_bounded(const uint8_t seed[32], const uint8_t rnd[32], const uint8_t* message,
                         size_t message_len, uint8_t signature[2420], unsigned max_attempts);

// The module runs its AVX2 code where the CPU has it. Forcing the portable
// code (process-wide) lets tests run both forms on one machine and compare.
void force_portable_code(bool on);
bool avx2_code_available();

}  // namespace orbel::sig
