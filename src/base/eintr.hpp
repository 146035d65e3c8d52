#pragma once
// System calls that a signal handler can interrupt before they did anything.

#include <cerrno>

namespace orbel {

// Calls `call` again for as long as it fails with EINTR, and returns its
// first other result; errno is left as that call set it. Async-signal-safe
// when `call` is.
template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace orbel
