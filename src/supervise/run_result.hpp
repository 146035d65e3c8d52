#pragma once
// What one engine run ends with.

#include <cstdint>
#include <string>
#include <vector>

namespace orbel {

enum class RunOutcome : std::uint8_t {
  kEnded = 0,          // a clean end, or any end after a quit was asked
  kRelaunchAsked = 1,  // the engine ended with code 75
  kStoppedAfterStable = 2,
  kFailed = 3,
};

struct RunResult {
  std::string message;  // empty: none
  std::string exit;     // "exit {}" once the end was seen
  std::string reason;
  std::string phase = "spawned";
  std::vector<std::string> output_tail;  // oldest first, at most 40
  double seconds_since_ready = 0;
  bool ready = false;
  bool stable_reached = false;
  bool quit_asked = false;
  RunOutcome outcome = RunOutcome::kFailed;
};

}  // namespace orbel
