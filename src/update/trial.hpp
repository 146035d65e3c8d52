#pragma once
// The candidate's side of a self-update: taking over the lock a running
// launcher handed to it, telling that launcher when the application is ready,
// waiting for its end and moving into its place.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/install_root.hpp"
#include "core/options.hpp"
#include "platform/file_lock.hpp"
#include "platform/hand_over.hpp"
#include "supervise/launcher_job.hpp"
#include "update/update_settings.hpp"

namespace orbel {

// What check_handed_over_lock found.
struct HandOver {
  bool taken = false;
  platform::HandOverPipe pipe;
  std::uint32_t previous_pid = 0;  // 0: no previous launcher to wait for
  platform::FileLock lock;         // for the launcher's own lock
};

// Taken, `launcher_job` holds the hand-over until finish_hand_over.
HandOver check_handed_over_lock(const std::filesystem::path& root, const LaunchOptions& options,
                                LauncherJob& launcher_job);

// What the candidate needs after the hand-over.
struct TrialSettings {
  std::uint32_t version = 0;  // the running launcher's version
  bool self_test = false;
  std::filesystem::path running_exe;  // this executable
  std::chrono::milliseconds previous_limit{60'000};
  int promote_tries = 20;
  std::function<void()> promote_pause;  // between tries; null: 250 ms
  UpdateSettings update;
  // Whose hand-over finish_hand_over ends; none: nothing to re-arm.
  std::shared_ptr<LauncherJob> launcher_job;
};

// The running launcher's values.
TrialSettings default_trial_settings();

// Called at every ready; acts once, when a hand-over was taken.
void report_ready_on_trial(HandOver& hand_over, const InstallLayout& layout, const TrialSettings& settings);

// Writes "ready\n"; true only when all of it was written.
bool send_trial_ready(const platform::HandOverPipe& pipe);

// The rest of a trial after the ready line: the previous launcher's end, the
// promotion, the record and the release checks.
void finish_trial(const InstallLayout& layout, const TrialSettings& settings, platform::HandOverPipe pipe,
                  std::uint32_t previous_pid);

void finish_hand_over(platform::HandOverPipe& pipe, std::uint32_t previous_pid, const TrialSettings& settings);

// Waits up to `limit_seconds` for a launcher's end ("--after"), logging how it went.
void wait_for_launcher_exit(std::uint32_t pid, double limit_seconds);

// Moves this executable, when it is the staged launcher, into the installed
// launcher's place.
bool promote_staged_launcher(const InstallLayout& layout, const TrialSettings& settings);

// Waits for the thread report_ready_on_trial started, if any; for tests and
// an orderly end.
void join_trial_thread();

}  // namespace orbel
