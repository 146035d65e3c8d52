#pragma once
// The setup counts: three steps ("install", "hydrate", "start") whose open
// step keeps its phase in a waiting-event file, a background flusher for the
// file of waiting events, the version label that last reached ready, and the
// record of the current engine start. Nothing in this edition opens a step,
// so the step operations find every step closed; counts are never sent.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.hpp"

namespace orbel {

enum SetupStep : int { kInstallStep = 0, kHydrateStep = 1, kStartStep = 2 };

// Where the counts files lie. The install root (`launcher_root_dir`) unless
// set before; tests point it at a folder of their own.
void use_setup_counts_folder(const std::filesystem::path& folder);
std::filesystem::path setup_counts_folder();

void sweep_setup_events();
bool is_setup_step_open(int step);
// The outcome text ("done", "abandoned") is accepted and not used.
void end_setup_step(int step, std::string_view outcome = {});
void record_step_phase(std::string_view phase);
void record_start_ready(std::string_view label);
void flush_setup_counts_once();
// Starts the flusher thread on the first wake after a stop.
void wake_counts_flusher();
// Stops the flusher thread and waits for its end (its flush in progress
// finishes first); the next wake starts a new one.
void stop_counts_flusher();

// Holds the counts-file mutex and, when the file could be opened, the
// exclusive lock on setup-counts.lock; both are released with the guard.
class SetupCountsGuard {
 public:
  SetupCountsGuard(std::unique_lock<std::mutex> mutex_lock, platform::FileLock file_lock)
      : mutex_lock_(std::move(mutex_lock)), file_lock_(std::move(file_lock)) {}
  bool holds_file_lock() const { return file_lock_.held(); }

 private:
  std::unique_lock<std::mutex> mutex_lock_;
  platform::FileLock file_lock_;
};
SetupCountsGuard lock_setup_counts();

// The record of one engine start, kept in memory only, by the run it
// describes.
struct LaunchMilestones {
  std::string short_id;   // first 12 characters of the commit, or "other"
  std::string second_id;  // 12 lower-case hex characters, or "other"
  std::string outcome = "other";
  std::string stage = "launching";
  bool operator==(const LaunchMilestones&) const = default;
};

LaunchMilestones begin_launch_record(const std::optional<std::string>& commit, std::string_view second_id);
// "spawned" and "window-painted" are always taken; "host-connected" only
// after "launching" or "spawned"; other stages are not kept.
void set_launch_stage(LaunchMilestones& record, std::string_view stage);
void set_launch_outcome(LaunchMilestones& record, std::string_view outcome);

}  // namespace orbel
