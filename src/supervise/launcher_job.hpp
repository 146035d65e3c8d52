#pragma once
// The launcher's job and what decides its limits: made at the first spawn
// and kept for the life of the launcher. Whoever runs the engine owns one and
// hands it to what needs it: the spawn, containment, the trial hand-over and
// the update hold.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/job.hpp"

namespace orbel {

using JobHandle = std::shared_ptr<platform::Job>;

// The programs whose processes containment counts as the launcher's own, in
// the forms they are compared in.
struct OwnPrograms {
  std::vector<std::string> folders;
  std::vector<std::string> executables;
};

class LauncherJob {
 public:
  LauncherJob() = default;
  LauncherJob(const LauncherJob&) = delete;
  LauncherJob& operator=(const LauncherJob&) = delete;

  // The launcher's job; none before the first spawn that made one.
  JobHandle job() const;
  // The launcher's job, made now when there is none yet. None when it can't
  // be made (logged): the engine then runs outside any job and the next
  // spawn tries again.
  JobHandle make_job();

  // Armed: the engine's processes end when the launcher ends.
  bool armed() const { return armed_.load(); }
  // Stores the flag and writes the job limits from it.
  void set_armed(bool armed);

  // Set while this launcher holds what a previous launcher handed over; its
  // own job then never ends the engine when the launcher ends.
  bool holding_hand_over() const { return holding_.load(); }
  void set_holding_hand_over(bool holding);

  // The job handed over by the launcher that started this one, armed and
  // disarmed with the launcher's own; none when nothing was handed over.
  void hold(JobHandle job);
  JobHandle held_job() const;

  // Writes the limits of the launcher's job and the held job from the flags.
  void apply_job_limits();

  // The job of the engine running now, for the launcher window.
  void set_engine_job(JobHandle job);
  // Empties the slot when it still holds `job`.
  void release_engine_job(const JobHandle& job);
  std::vector<std::uint32_t> engine_job_pids() const;

  // Replaces the own-program lists.
  void set_own_programs(const std::vector<std::filesystem::path>& folders,
                        const std::vector<std::filesystem::path>& executables);
  OwnPrograms own_programs() const;

 private:
  // Under limits_mutex_.
  void send_job_limits();

  std::atomic<bool> armed_{false};
  std::atomic<bool> holding_{false};
  // Held while a flag changes and the limits it leads to are sent, so
  // that no sender overtakes another with an older reading of the flags.
  std::mutex limits_mutex_;
  // Held only for the read or write of one slot below.
  mutable std::mutex mutex_;
  JobHandle own_;
  JobHandle held_;
  JobHandle engine_;
  OwnPrograms own_programs_;
};

// Ends what an earlier launcher of `root` left running there (a tar, git or
// bun still writing into what this start rebuilds, an engine no one
// supervises), sparing the processes of the job held from the launcher that
// started this one. Only for the launcher that holds the root's lock.
void end_left_running(const std::filesystem::path& root, const LauncherJob& jobs);

}  // namespace orbel
