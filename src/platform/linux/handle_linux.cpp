#include <unistd.h>

#include "base/eintr.hpp"
#include "platform/handle.hpp"
#include "platform/linux/descriptor_io.hpp"

namespace orbel::platform {

void close_native_handle(NativeHandle handle) noexcept {
  // Never retried: after EINTR the descriptor is already closed on Linux,
  // and its number may belong to another thread's open by now.
  ::close(handle);
}

int write_fully(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, p, size); });
    if (n < 0) return errno;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace orbel::platform
