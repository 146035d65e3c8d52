/*
 * Puts a process's end into words, such as "signal 9".
 */
#include "base/exit_status.hpp"

namespace orbel {

std::string exit_description(ExitStatus status) {
  return (status.kind == ExitStatus::kSignaled ? "signal " : "exit ") + std::to_string(status.code);
}

}  // namespace orbel
