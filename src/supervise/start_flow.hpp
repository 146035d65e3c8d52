#pragma once
// One start of the application after the window exists: make the install
// complete, clear git lock files a dead git left, then run the engine again
// and again while it asks for it, after a stable run, or while the recovery
// decision says to try once more. A question answered with a new start
// begins the whole flow again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "core/engine_runtime.hpp"
#include "core/slots.hpp"
#include "supervise/git_locks.hpp"
#include "supervise/run_result.hpp"
#include "supervise/supervisor.hpp"

namespace orbel {

// The install side of a start (and the engine run itself), handed in by the
// worker so this layer never reaches up into the install code. Each step's
// error text is what the start reports.
struct StartFlowSteps {
  std::function<Result<Slots>(SupervisorState&)> ensure_installed;
  std::function<Result<void>(SupervisorState&, const std::filesystem::path& tree)> apply_prebuilt_links;
  std::function<Result<std::filesystem::path>(SupervisorState&, const std::filesystem::path& tree)> ensure_bun;
  std::function<Result<void>(SupervisorState&, const std::filesystem::path& tree, const std::filesystem::path& bun)>
      prepare_packages;
  std::function<Result<EngineRuntime>(SupervisorState&, const std::filesystem::path& tree)> ensure_engine;
  // Forgets the installed packages' lock hash so the next prepare installs again.
  std::function<void(SupervisorState&)> clear_bun_lock_hash;
  std::function<RunResult(SupervisorState&, const RunConfig&)> run_engine = run_engine_once;
  std::function<bool(const std::filesystem::path&)> is_app_tree;
  GitLockSweep git_locks;
  // Ends the process for a launcher on trial; tests replace it.
  std::function<void(const std::string& text)> trial_exit;
};

inline constexpr int kExitQuit = 1;
inline constexpr int kExitTrialFailed = 3;

// The launcher's exit code: 0 after an ordinary end of the engine, 1 when
// the install failed or the question was answered quit or was not possible.
int run_start_flow(SupervisorState& state, const StartFlowSteps& steps);

// Logs the failure of a launcher on trial, flushes the counts and ends the
// process with 3.
[[noreturn]] void trial_exit(const std::string& text);

}  // namespace orbel
