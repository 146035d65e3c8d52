/*
 * Decides what follows a failed start. decide_recovery writes the failure into the recovery record
 * and either allows one more start or returns the text for the question. run_cant_start_window
 * takes that text, gets an answer from the window or the scripted choice, and act_on_choice turns
 * it into a new start or exit code 1. The per-commit counts live in the saved record, while the
 * count of failures in a row lives in the supervisor state.
 */
#include "supervise/recovery_decision.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "supervise/recovery.hpp"
#include "supervise/setup_counts.hpp"
#include "supervise/ui_handle.hpp"

namespace orbel {
namespace {

constexpr const char* kCantStartTitle = "Orbel can't start";

QuestionOutcome start_again() { return {true, 0}; }

QuestionOutcome act_on_choice(SupervisorState& state, ChoiceAnswer answer,
                              const std::function<void()>& forget_bun_lock) {
  switch (answer) {
    case ChoiceAnswer::kStart:
    case ChoiceAnswer::kReturn:
    case ChoiceAnswer::kRepair:
    case ChoiceAnswer::kStartAnyway: {
      // Without clearing the counts, the next failure of the same commit would go straight back to
      // the question instead of getting its second start. The fled list stays as it is.
      Recovery record = load_recovery(state.recovery, state.layout.root);
      record.tried.clear();
      (void)save_recovery(state.recovery, record, state.layout.root);
      state.failures_in_a_row = 0;
      // The scripted choice works once: if the new start fails as well and there is no window,
      // kQuit ends the launcher instead of looping.
      state.options.recovery_choice = RecoveryChoice::kQuit;
      return start_again();
    }
    case ChoiceAnswer::kReinstall:
      state.failures_in_a_row = 0;
      // The callback may be empty, and calling an empty std::function throws.
      if (forget_bun_lock) forget_bun_lock();
      state.options.recovery_choice = RecoveryChoice::kQuit;
      return start_again();
    case ChoiceAnswer::kQuit:
      break;
  }
  return {false, 1};
}

}  // namespace

std::optional<std::string> decide_recovery(SupervisorState& state, const Slots& slots, const RunResult& failed,
                                           const RecoverySave& save) {
  const std::filesystem::path& root = state.layout.root;
  Recovery record = load_recovery(state.recovery, root);
  record.last_failure = FailureNote{slots.active, failed.reason, failed.phase, utc_timestamp_text()};
  // A commit not seen before enters the map with 0. Its first failure has `earlier` 0 and `tried`
  // 1, which allows another start; the second has 1 and 2, which lists it as fled and leads to the
  // question.
  std::uint32_t& tried = record.tried[slots.active];
  const std::uint32_t earlier = tried;
  tried = earlier + 1;
  if (tried >= 2) add_fled_commit(record, slots.active);

  auto saved = save ? save(record, root) : save_recovery(state.recovery, record, root);
  // Only a full disk stops here, before the failure is counted in the row. After another save
  // error the decision goes on with the record in memory.
  if (!saved && saved.error().is(ErrorKind::kDiskFull)) {
    log_line("recovery: the disk is full; not trying on");
    return std::string(kDiskFullText);
  }

  state.failures_in_a_row += 1;
  // This count spans commits, so it also stops a series in which each commit is failing for the
  // first time. Six failures pass; the seventh asks.
  if (state.failures_in_a_row > kMaxFailuresInARow) {
    const std::string count = std::to_string(state.failures_in_a_row);
    log_line("recovery: " + count + " starts in a row failed before ready; not trying on");
    return failed.message + " (Orbel failed to start " + count + " times in a row)";
  }
  if (earlier >= 1) return failed.message;
  log_line("recovery: rung 1: starting " + short_commit(slots.active) + " once more before going back (" +
           failed.message + ")");
  return std::nullopt;
}

QuestionOutcome run_cant_start_window(SupervisorState& state, const std::string& text, const RunResult& failed,
                                      const std::function<void()>& forget_bun_lock) {
  log_line("recovery: rung 6: " + text);
  if (is_setup_step_open(kInstallStep)) end_setup_step(kInstallStep, "abandoned");

  if (!state.options.self_test && state.ui_handle.enabled()) {
    ChoiceQuestion question;
    question.title = kCantStartTitle;
    question.message = text;
    const auto& tail = failed.output_tail;
    // Keeps the last lines: of 100, those from index 60 on. The sizes are unsigned, so a tail of
    // 40 or fewer must not reach the subtraction.
    const std::size_t first = tail.size() > kQuestionDetailLines ? tail.size() - kQuestionDetailLines : 0;
    question.detail_lines.assign(tail.begin() + static_cast<std::ptrdiff_t>(first), tail.end());
    return act_on_choice(state, ask_choice(state.ui_handle, question), forget_bun_lock);
  }

  switch (state.options.recovery_choice) {
    case RecoveryChoice::kReturn:
      return act_on_choice(state, ChoiceAnswer::kReturn, forget_bun_lock);
    case RecoveryChoice::kRetry:
      return act_on_choice(state, ChoiceAnswer::kStart, forget_bun_lock);
    default:
      return {false, 1};
  }
}

}  // namespace orbel
