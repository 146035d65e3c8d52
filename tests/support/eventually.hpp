#pragma once
// Waiting on a condition another process or thread brings about.

#include <chrono>
#include <thread>

namespace orbel::testing {

// Polls until `done` holds; false once `limit` passed. The limit is a hang
// guard that only a broken run reaches, never a measure of speed.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orbel::testing
