#pragma once
// What to do after a failed start: try once more, or stop and ask the user
// ("Orbel can't start"), and what each answer does.

#include <functional>
#include <optional>
#include <string>

#include "core/slots.hpp"
#include "supervise/recovery.hpp"
#include "supervise/run_result.hpp"
#include "supervise/supervisor.hpp"

namespace orbel {

// A run of failed starts longer than this goes to the question whatever the commit.
inline constexpr std::uint32_t kMaxFailuresInARow = 6;
// Lines of the engine's output shown with the question.
inline constexpr std::size_t kQuestionDetailLines = 40;

inline constexpr const char* kDiskFullText =
    "The disk is full, so Orbel can't start or go back to an earlier version. Free up some space, then "
    "choose Start.";

using RecoverySave = std::function<Result<void>(Recovery&, const std::filesystem::path& root)>;

// Records the failure; none means start once more, a text is the question's
// message. `save` writes the record in place of the state's own save (tests
// hand in a failing one).
std::optional<std::string> decide_recovery(SupervisorState& state, const Slots& slots, const RunResult& failed,
                                           const RecoverySave& save = {});

// What the question decided: an exit code, or a new start of the whole flow.
struct QuestionOutcome {
  bool start_again = false;
  int exit_code = 1;
};

// Asks the question (or, without a window, follows the scripted recovery
// choice) and acts on the answer; `forget_bun_lock` is called for a reinstall.
QuestionOutcome run_cant_start_window(SupervisorState& state, const std::string& text, const RunResult& failed,
                                      const std::function<void()>& forget_bun_lock);

}  // namespace orbel
