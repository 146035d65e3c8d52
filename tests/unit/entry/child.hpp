#pragma once
// Runs a piece of a test in a forked child, for code that changes the
// process itself (working folder, environment, signal handlers, the log).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/process_guard.hpp"
#include "support/temp_folder.hpp"

namespace orbel::testing {

// The child's exit code; 255 when it ended by a signal.
inline int run_in_child(const std::function<int()>& body) {
  ProcessGuard child = ProcessGuard::fork(body);
  const auto status = child.wait(std::chrono::minutes(4));
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 255;
}

}  // namespace orbel::testing
