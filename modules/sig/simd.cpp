// The switch between the module's vector code and its portable code.

#include <atomic>

#include "sig/mldsa_internal.h"
#include "sig/mldsa_kernels.h"

namespace orbel::sig {
namespace {

std::atomic<bool> portable_forced{false};

}  // namespace

void force_portable_code(bool on) { portable_forced.store(on, std::memory_order_relaxed); }

bool avx2_code_available() { return mldsa::avx2_kernels() != nullptr; }

bool use_avx2() { return !portable_forced.load(std::memory_order_relaxed) && avx2_code_available(); }

}  // namespace orbel::sig
