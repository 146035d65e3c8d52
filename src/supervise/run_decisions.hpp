#pragma once
// The decisions of an engine run, as pure functions of what the run saw:
// the ready deadline, and the outcome and tree handling at the run's end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "supervise/run_result.hpp"

namespace orbel {

// "ready" 2, "window-painted" 1, "host-connected" 0, anything else -1.
int phase_rank(std::string_view phase);

// The status phase when it ranks above the channel phase, else the channel's.
std::string_view furthest_phase(std::string_view channel_phase, std::string_view status_phase);

// Seconds truncated toward zero; NaN gives 0, values beyond the range clamp.
std::int64_t whole_seconds(double seconds);

enum class ReadyDeadlineAction : std::uint8_t {
  kMarkReady,  // the status file says ready
  kIsUp,       // painted or in a turn: keep running without a deadline
  kGrace,      // host connected: one more full ready timeout
  kFail,
};

struct ReadyDeadlineInputs {
  std::string_view channel_phase;
  std::string_view status_phase;  // read at the deadline; empty without a status
  bool turn_running = false;
  bool grace_used = false;
};

ReadyDeadlineAction decide_ready_deadline(const ReadyDeadlineInputs& in);

// What happens to the engine's remaining processes at the run's end.
enum class TreeHandling : std::uint8_t {
  kEnd,        // end_group "before anything starts again"
  kCleanEnd,   // resume and disarm, or end when the teardown overran
  kRelaunch,   // resume and keep the job armed for the next start
};

struct RunEndInputs {
  bool failure_recorded = false;
  std::string failure_message;
  bool quit_asked = false;
  bool exit_announced = false;
  bool exit_expected = false;
  std::int32_t announced_code = 0;
  std::int32_t exit_code = 0;
  std::string exit_text;  // "exit {}"
  bool ready = false;
  bool stable_reached = false;
  bool quit_sent = false;
  bool self_test = false;
};

struct RunEndDecision {
  RunOutcome outcome = RunOutcome::kFailed;
  std::optional<std::string> message;  // none: leave the result's message
  std::optional<std::string> reason;   // none: leave the result's reason
  TreeHandling tree = TreeHandling::kEnd;
};

RunEndDecision decide_run_end(const RunEndInputs& in);

// The concrete step for the engine's tree.
enum class TreeStep : std::uint8_t {
  kEndBeforeRestart,     // end_group "before anything starts again"
  kEndDidNotQuit,        // end_group "Orbel didn't quit by itself"
  kResumeAndDisarm,
  kResumeForRelaunch,    // resume_suspended, job stays armed
};

TreeStep tree_step(TreeHandling handling, bool teardown_overran, bool quit_sent);

inline constexpr std::string_view kEndBeforeRestartReason = "before anything starts again";
inline constexpr std::string_view kEndDidNotQuitReason = "Orbel didn't quit by itself";

}  // namespace orbel
