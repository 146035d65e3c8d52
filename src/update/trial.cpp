/*
 * Carries a launcher started on trial from the lock handed to it to the installed launcher's
 * place. check_handed_over_lock turns the raw handles in the options into a HandOver, which
 * report_ready_on_trial uses up at the first ready. If the ready line gets through, a thread runs
 * finish_trial, which waits for the previous launcher before it promotes, writes the record and
 * starts the release checks. If the line fails, those last three steps run on the caller's thread
 * without a wait.
 */
#include "update/trial.hpp"

#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/trial_record.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "update/release_check.hpp"
#include "update/update_thread.hpp"

namespace orbel {
namespace {

constexpr std::string_view kReadyLine = "ready\n";
constexpr auto kPromotePause = std::chrono::milliseconds(250);
// At or beyond this many milliseconds "--after" waits without a limit.
constexpr double kUnlimitedWaitMs = 4294967295.0;

struct TrialThreadOwner {
  std::mutex lock;
  std::jthread thread;
};

// Destroyed at a normal exit, where the jthread joins; the trial's lambda takes no stop token, so
// that exit waits until finish_trial returns.
TrialThreadOwner& trial_thread() {
  static TrialThreadOwner owner;
  return owner;
}

// The record after a trial: the candidate is gone, and a version that now
// runs as the installed launcher is no longer refused.
void record_trial_end(const InstallLayout& layout, std::uint32_t version, bool promoted) {
  // Read, changed and written back, so the record's other fields keep their values. A failed
  // promotion leaves `refused` as it was, and so does a refusal of another version.
  TrialRecord record = read_trial_record(layout);
  record.candidate = 0;
  record.attempts = 0;
  if (promoted && record.refused == version) record.refused = 0;
  write_trial_record(layout, record);
}

}  // namespace

TrialSettings default_trial_settings() {
  TrialSettings settings;
  settings.update = default_update_settings();
  // The same number as update.running_version, so logs, record and release checks agree.
  // launcher_job stays null; a caller that took a hand-over has to set it.
  settings.version = settings.update.running_version;
  settings.running_exe = platform::running_exe_path();
  return settings;
}

HandOver check_handed_over_lock(const std::filesystem::path& root, const LaunchOptions& options,
                                LauncherJob& launcher_job) {
  HandOver result;
  if (!options.trial) return result;
  const auto lock_handle = static_cast<std::intptr_t>(options.trial->lock_handle);
  const auto pipe_handle = static_cast<std::intptr_t>(options.trial->pipe_handle);
  platform::make_handle_private(lock_handle);
  platform::make_handle_private(pipe_handle);
  const std::filesystem::path lock_path = InstallLayout{root}.launcher_lock();
  platform::HandOverPipe pipe(pipe_handle);
  // The handle is only a number from the options, so FileLock adopts it only after it proves to
  // hold the lock on this root's file.
  if (!platform::handle_holds_file_lock(lock_handle, lock_path)) {
    log_line("launcher: the handle handed over isn't " + lock_path.string() + "; not using it");
    return result;  // the pipe closes here
  }
  result.taken = true;
  result.pipe = std::move(pipe);
  result.previous_pid = options.trial->previous_pid;
  result.lock = platform::FileLock::adopt(lock_handle);
  launcher_job.set_holding_hand_over(true);
  return result;
}

bool send_trial_ready(const platform::HandOverPipe& pipe) { return pipe.write_all(kReadyLine.data(), kReadyLine.size()); }

void report_ready_on_trial(HandOver& hand_over, const InstallLayout& layout, const TrialSettings& settings) {
  // Clears `taken` as it reads it, so every later ready returns here.
  if (!std::exchange(hand_over.taken, false)) return;
  const std::string version = std::to_string(settings.version);
  if (send_trial_ready(hand_over.pipe)) {
    log_line("update: Pelora is ready; " + version +
             " becomes the installed launcher once the launcher that started it exits");
    TrialThreadOwner& owner = trial_thread();
    std::lock_guard guard(owner.lock);
    // The thread outlives this call, so it owns copies of layout and settings and the pipe itself;
    // `mutable` lets it move the pipe on.
    owner.thread = std::jthread([layout, settings, pipe = std::move(hand_over.pipe), pid = hand_over.previous_pid]() mutable {
      finish_trial(layout, settings, std::move(pipe), pid);
    });
    return;
  }
  log_line("update: the launcher that started this one is gone");
  // With no reader for the ready line there is no process to wait for, so promotion follows at
  // once.
  const bool promoted = promote_staged_launcher(layout, settings);
  record_trial_end(layout, settings.version, promoted);
  start_update_thread(layout, settings.self_test, settings.update);
}

void finish_trial(const InstallLayout& layout, const TrialSettings& settings, platform::HandOverPipe pipe,
                  std::uint32_t previous_pid) {
  // The wait comes first because promotion replaces the installed launcher's file. The release
  // checks come last, so none started here runs while the staged file is moved or the record
  // rewritten.
  finish_hand_over(pipe, previous_pid, settings);
  const bool promoted = promote_staged_launcher(layout, settings);
  record_trial_end(layout, settings.version, promoted);
  start_update_thread(layout, settings.self_test, settings.update);
}

void finish_hand_over(platform::HandOverPipe& pipe, std::uint32_t previous_pid, const TrialSettings& settings) {
  // Closed before the wait, so a previous launcher that reads the pipe to its end is not held up
  // by the process waiting for it.
  pipe.close();
  if (previous_pid != 0) {
    std::optional<bool> ended = platform::wait_for_process_end(previous_pid, settings.previous_limit);
    // Only a wait that ran out (false) goes on to the one without limit; an empty result ends the
    // waiting.
    if (ended && !*ended) {
      log_line("update: the previous launcher is still running after " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.previous_limit).count()) +
               "s; taking Pelora once it exits");
      (void)platform::wait_for_process_end(previous_pid, std::nullopt);
    }
  }
  if (settings.launcher_job) settings.launcher_job->set_holding_hand_over(false);
}

void wait_for_launcher_exit(std::uint32_t pid, double limit_seconds) {
  double limit_ms = limit_seconds * 1000.0;
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // values.
  if (!(limit_ms > 0)) limit_ms = 0;
  std::optional<std::chrono::milliseconds> limit;
  // 1.5 s gives 1500 ms. From 4294967295 ms (about 49.7 days) `limit` stays empty, which also
  // keeps infinity away from the integer conversion.
  if (limit_ms < kUnlimitedWaitMs) limit = std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms));
  const std::optional<bool> ended = platform::wait_for_process_end(pid, limit);
  if (!ended) return;
  if (*ended) {
    log_line("update: launcher " + std::to_string(pid) + " has exited");
  } else {
    log_line("update: launcher " + std::to_string(pid) + " is still running after " +
             std::to_string(static_cast<std::int64_t>(limit_ms / 1000.0)) + "s");
  }
}

bool promote_staged_launcher(const InstallLayout& layout, const TrialSettings& settings) {
  const std::filesystem::path staged = staged_launcher_path(layout);
  const std::filesystem::path installed = installed_launcher_path(layout);
  const std::filesystem::path& running = settings.running_exe;
  // The same file, whatever the spelling of either path.
  const auto staged_id = platform::file_identity(staged);
  const auto running_id = platform::file_identity(running);
  // A missing identity counts as a mismatch; otherwise some other staged file could be installed
  // under this launcher's version.
  if (!staged_id || !running_id || *staged_id != *running_id) {
    log_line("update: " + staged.string() + " isn't this launcher (" + running.string() + "); not moving it into place");
    return false;
  }
  const std::string version = std::to_string(settings.version);
  int error = 0;
  for (int attempt = 1; attempt <= settings.promote_tries; ++attempt) {
    auto moved = platform::rename_replace(staged, installed);
    if (moved) {
      platform::sync_directory(installed.parent_path());
      log_line("update: " + version + " is now the installed launcher " + installed.string());
      return true;
    }
    error = moved.error().code;
    // No pause after the last try: 20 tries at 250 ms make 19 pauses, about 4.75 s in all.
    if (attempt == settings.promote_tries) break;
    if (settings.promote_pause) {
      settings.promote_pause();
    } else {
      std::this_thread::sleep_for(kPromotePause);
    }
  }
  log_line("update: could not put " + version + " in place of " + installed.string() + " (error " +
           std::to_string(error) + "); running from " + running.string() + " until the next start");
  return false;
}

void join_trial_thread() {
  TrialThreadOwner& owner = trial_thread();
  std::jthread thread;
  {
    std::lock_guard guard(owner.lock);
    // Moved out under the lock and joined outside it, so the lock is not held during the wait. A
    // second call finds an empty thread and returns.
    thread = std::move(owner.thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace orbel
