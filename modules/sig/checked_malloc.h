// Heap buffers that the sig module hands to its callers through the C
// interface. Internal to the sig module.
#pragma once

#include <stddef.h>

#include <cstdlib>

namespace orbel::sig {

// No caller can unwind through C, and none could act on a missing buffer:
// an allocation failure ends the process.
inline void* checked_malloc(size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) std::abort();
  return p;
}

}  // namespace orbel::sig
