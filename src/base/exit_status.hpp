#pragma once
// How a process ended.

#include <cstdint>
#include <string>

namespace orbel {

struct ExitStatus {
  enum Kind : std::uint8_t { kExited, kSignaled } kind = kExited;
  int code = 0;  // exit code, or the signal number
  // A signal end counts as 128 + the signal number where a code is needed.
  int as_code() const { return kind == kSignaled ? 128 + code : code; }
};

// "signal {}" or "exit {}".
std::string exit_description(ExitStatus status);

}  // namespace orbel
