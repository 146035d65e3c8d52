#pragma once
// One run of the engine, from its spawn to its end: the channel and status
// file are read, the ready deadline, the stable period, a requested quit and
// an announced exit are watched, second-start activations are delivered, and
// the end is judged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install_root.hpp"
#include "core/options.hpp"
#include "core/single_instance.hpp"
#include "core/start_activation.hpp"
#include "platform/process_handle.hpp"
#include "supervise/checkout_signer.hpp"
#include "supervise/containment.hpp"
#include "supervise/recovery.hpp"
#include "supervise/run_result.hpp"
#include "supervise/ui_handle.hpp"

namespace orbel {

// Every wait of a run; tests shorten them.
struct SupervisorTimings {
  static constexpr std::uint64_t kLoopWaitMs = 200;
  static constexpr double kStatusReadSeconds = 1.0;
  static constexpr double kQuitSeconds = 30.0;
  static constexpr double kTeardownSeconds = 10.0;
  static constexpr std::uint64_t kEndDrainMs = 1000;
  static constexpr std::uint64_t kOutputCatchUpMs = 2000;

  std::uint64_t loop_wait_ms = kLoopWaitMs;
  // After the engine's end: how long its open connections may still deliver
  // lines. It ends as soon as every connection has closed, which the engine's
  // end brings unless a descendant holds one; a busy machine can keep the
  // readers from running for a good part of a second.
  std::uint64_t end_drain_ms = kEndDrainMs;
  // After the engine's end: how long the output copy may take to read what
  // the engine left in its pipe (it answers as soon as it has).
  std::uint64_t output_catch_up_ms = kOutputCatchUpMs;
  double status_read_seconds = kStatusReadSeconds;
  double quit_seconds = kQuitSeconds;
  double teardown_seconds = kTeardownSeconds;
  ContainTimings contain;
};

// The worker's state for all starts of the application in this process.
struct SupervisorState {
  // A launcher on trial hands failures back to the installed launcher.
  bool on_trial = false;
  LauncherLock lock;  // held for the life of the process
  // The launcher's job, for every engine this process starts.
  std::shared_ptr<LauncherJob> launcher_job = std::make_shared<LauncherJob>();
  InstallLayout layout;
  LaunchOptions options;
  std::string run_id;  // "{launcher pid}-{start ms}"
  std::vector<std::string> links;
  std::optional<std::filesystem::path> git_exe;
  std::optional<std::string> tree_key;
  // None: every signing request is refused.
  std::shared_ptr<CheckoutSigner> checkout_signer;
  // An update-hold window handed over to this launcher.
  bool hold_handover = false;
  std::uint32_t hold_pid = 0;
  platform::ProcessHandle hold_process;  // when this launcher started it
  // Ends the hold (the window's close_update_hold); null: the hand-over is
  // only let go.
  std::function<void(std::uint32_t pid, platform::ProcessHandle process)> close_hold;
  UiHandle ui_handle;
  // Tells the launcher that started this one on trial that the application
  // is ready (the update road's report_ready_on_trial, which acts once);
  // null: not on trial.
  std::function<void()> trial_ready;
  std::uint64_t spawn_generation = 0;
  // How this start may come forward, shared with the window; null: the
  // engine keeps what its base environment holds.
  std::shared_ptr<StartActivation> start_activation;
  // The next engine start answers the user (the launcher's own start, an
  // answer in a question), not a relaunch of the launcher's own accord.
  bool user_asked_for_start = true;
  std::uint32_t failures_in_a_row = 0;
  // How starts of each commit went, kept in the root's recovery file.
  RecoveryCache recovery;

  SupervisorTimings timings;
  // The "NAME=value" entries the engine's environment is made from; the
  // worker gives this process's own.
  std::vector<std::string> engine_base_environment;
};

// What one engine run starts.
struct RunConfig {
  std::filesystem::path tree_folder;
  std::string tree_ref;  // "app" or "releases/" + commit
  std::string commit;
  std::filesystem::path engine_exe;
  std::string engine_version;
  std::filesystem::path bun_exe;
};

// Blocks until the engine's main process has ended.
RunResult run_engine_once(SupervisorState& state, const RunConfig& config);

// What happens once per run when the engine is first seen ready; `source`
// is "channel", "status file" or "status file at the ready timeout".
void mark_engine_ready(double spawn_time, const std::string& counts_text, std::string_view source,
                       SupervisorState& state, bool install_step_open,
                       std::optional<double>& ready_time, std::optional<double>& stable_deadline,
                       std::optional<double>& self_test_deadline);

// The backend the engine is told about.
std::string backend_url(const SupervisorState& state);

}  // namespace orbel
