/*
 * Holds the decisions about a run as functions of their inputs, with no state kept between calls.
 * The phase functions feed decide_ready_deadline, which judges a run that has reached its
 * deadline. decide_run_end judges a run that has ended and names a way to handle its process tree;
 * tree_step turns that into the concrete step. The order of the checks matters, as the first match
 * wins.
 */
#include "supervise/run_decisions.hpp"

#include <cmath>
#include <limits>

#include "supervise/run_names.hpp"

namespace orbel {

// An unknown or empty phase ranks below all the known ones, so it does not displace one. On a tie
// furthest_phase keeps the channel's.
int phase_rank(std::string_view phase) {
  if (phase == "ready") return 2;
  if (phase == "window-painted") return 1;
  if (phase == "host-connected") return 0;
  return -1;
}

std::string_view furthest_phase(std::string_view channel_phase, std::string_view status_phase) {
  return phase_rank(status_phase) > phase_rank(channel_phase) ? status_phase : channel_phase;
}

// Drops the fraction toward zero, so 59.9 gives 59. Casting a double outside the 64-bit range is
// undefined, hence the limits first. The lower test is strict because -2^63 itself fits.
std::int64_t whole_seconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (seconds >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (seconds < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds);
}

ReadyDeadlineAction decide_ready_deadline(const ReadyDeadlineInputs& in) {
  // Only the status marks the run ready; "ready" from the channel alone counts as up.
  if (in.status_phase == "ready") return ReadyDeadlineAction::kMarkReady;
  const std::string_view furthest = furthest_phase(in.channel_phase, in.status_phase);
  if (furthest == "ready" || furthest == "window-painted" || in.turn_running) {
    return ReadyDeadlineAction::kIsUp;
  }
  // The grace is given once: still at "host-connected" when it is used up, the run fails.
  if (furthest == "host-connected" && !in.grace_used) return ReadyDeadlineAction::kGrace;
  return ReadyDeadlineAction::kFail;
}

RunEndDecision decide_run_end(const RunEndInputs& in) {
  constexpr std::int32_t kRelaunchCode = 75;
  // An announced code wins over the process's own: announced 75 with exit code 0 is a relaunch.
  const std::int32_t code = in.exit_announced ? in.announced_code : in.exit_code;
  // A failure already recorded comes before any exit code, so a code of 0 can't hide it. A quit
  // that was asked for drops the message, but the tree is still ended.
  if (in.failure_recorded) {
    if (in.quit_asked) return {RunOutcome::kEnded, std::nullopt, std::nullopt, TreeHandling::kEnd};
    return {RunOutcome::kFailed, in.failure_message, std::nullopt, TreeHandling::kEnd};
  }
  if (in.quit_asked) return {RunOutcome::kEnded, std::nullopt, std::nullopt, TreeHandling::kCleanEnd};
  if (code == kRelaunchCode) {
    return {RunOutcome::kRelaunchAsked, std::nullopt, exit_kind_text(code), TreeHandling::kRelaunch};
  }
  if (code == 0) {
    // This comes before the self-test check, which therefore sees only announced exits.
    if (!in.ready && !in.exit_announced) {
      return {RunOutcome::kEnded, std::nullopt, std::nullopt, TreeHandling::kCleanEnd};
    }
    if (!in.ready && in.self_test) {
      return {RunOutcome::kFailed, "Orbel quit before it finished starting.", std::nullopt,
              TreeHandling::kEnd};
    }
    if (in.ready || in.quit_sent || in.exit_expected) {
      return {RunOutcome::kEnded, std::nullopt, std::nullopt, TreeHandling::kCleanEnd};
    }
    return {RunOutcome::kEnded, "Orbel quit before it finished starting.", std::nullopt,
            TreeHandling::kCleanEnd};
  }
  if (in.quit_sent) {
    return {RunOutcome::kFailed, "Orbel didn't quit cleanly when asked (" + in.exit_text + ").",
            std::nullopt, TreeHandling::kEnd};
  }
  // A run that was stable ends without a message; one that was ready but not yet stable falls
  // through to the failure below.
  if (in.ready && in.stable_reached) {
    return {RunOutcome::kStoppedAfterStable, std::nullopt, exit_kind_text(code), TreeHandling::kEnd};
  }
  return {RunOutcome::kFailed,
          std::string("Orbel stopped before it ") + (in.ready ? "was stable" : "finished starting") +
              " (" + in.exit_text + ").",
          exit_kind_text(code), TreeHandling::kEnd};
}

TreeStep tree_step(TreeHandling handling, bool teardown_overran, bool quit_sent) {
  switch (handling) {
    case TreeHandling::kEnd:
      return TreeStep::kEndBeforeRestart;
    case TreeHandling::kCleanEnd:
      return teardown_overran ? TreeStep::kEndDidNotQuit : TreeStep::kResumeAndDisarm;
    case TreeHandling::kRelaunch:
      // decide_run_end reports code 75 as a relaunch even after a quit was sent; here the tree is
      // then ended rather than resumed.
      return teardown_overran || quit_sent ? TreeStep::kEndBeforeRestart
                                           : TreeStep::kResumeForRelaunch;
  }
  return TreeStep::kEndBeforeRestart;
}

}  // namespace orbel
