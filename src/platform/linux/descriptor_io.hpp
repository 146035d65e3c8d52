#pragma once
// Descriptor calls shared by the Linux implementation.

#include <cstddef>

namespace orbel::platform {

// Writes every byte to a blocking descriptor. Returns 0, or the errno of
// the write that failed.
int write_fully(int fd, const void* data, std::size_t size) noexcept;

}  // namespace orbel::platform
