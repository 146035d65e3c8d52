#pragma once
// Freezing, ending and releasing the engine's process tree without touching
// what isn't the launcher's own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/exit_status.hpp"
#include "platform/process_handle.hpp"
#include "platform/process_list.hpp"
#include "supervise/launcher_job.hpp"
#include "supervise/process_group.hpp"

namespace orbel {

struct JobProcess {
  std::string image_name;  // empty when the listing didn't have it
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
};

struct ProcessSnapshot {
  std::map<std::uint32_t, platform::ProcessInfo> processes;
  bool empty() const { return processes.empty(); }
};

struct ClassifyState {
  std::map<std::uint32_t, bool> verdicts;  // true: own
  std::set<std::uint32_t> reported;
  std::optional<std::string> label;  // none: nothing is reported or counted
  unsigned foreign_count = 0;
  std::uint32_t main_pid = 0;
  OwnPrograms own;
  // The listing a caller already took, used instead of a fresh one.
  const std::vector<platform::ProcessInfo>* listing = nullptr;
};

// Every wait of containment, shortened by tests.
struct ContainTimings {
  static constexpr double kGraceSeconds = 3.0;
  static constexpr std::uint64_t kGracePollMs = 50;
  static constexpr std::uint64_t kTerminatePassMs = 50;
  static constexpr int kLastTerminatePass = 200;
  static constexpr double kGitWaitSeconds = 5.0;
  static constexpr std::uint64_t kGitPollMs = 100;
  static constexpr std::uint64_t kEndMainCloseMs = 3000;
  static constexpr std::uint64_t kEndMainKillMs = 5000;
  static constexpr std::uint64_t kCloseGraceMs = 8000;

  double grace_seconds = kGraceSeconds;
  std::uint64_t grace_poll_ms = kGracePollMs;
  std::uint64_t terminate_pass_ms = kTerminatePassMs;
  int last_terminate_pass = kLastTerminatePass;
  double git_wait_seconds = kGitWaitSeconds;
  std::uint64_t git_poll_ms = kGitPollMs;
  std::uint64_t end_main_close_ms = kEndMainCloseMs;
  std::uint64_t end_main_kill_ms = kEndMainKillMs;
  std::uint64_t close_grace_ms = kCloseGraceMs;
};

void contain_job(const JobHandle& job, const OwnPrograms& own_programs, std::uint32_t main_pid,
                 std::string_view reason, const ContainTimings& timings = {});
std::vector<JobProcess> classify_job_processes(ClassifyState& state,
                                               const std::vector<JobProcess>& processes);

// True when the whole tree is frozen.
bool suspend_group(ProcessGroup& group);
// The same, with the job's processes listed by `list_job` at each pass (a
// test lists a tree that grows between passes).
bool suspend_group(ProcessGroup& group, const std::function<std::vector<JobProcess>()>& list_job);
void resume_and_disarm(ProcessGroup& group);
void end_group(ProcessGroup& group, std::string_view reason, const ContainTimings& timings = {});

bool is_in_group(const ProcessGroup& group, std::uint32_t pid);
std::optional<ExitStatus> try_wait_engine(ProcessGroup& group);
void close_gracefully(ProcessGroup& group, const ContainTimings& timings = {});
// Ends the process when it has not ended within `grace_ms`, unless `stop`
// is asked for first.
void terminate_after_grace(std::stop_token stop, platform::ProcessHandle process, std::uint64_t grace_ms);

bool is_git_process(const JobProcess& process);
std::vector<JobProcess> job_processes(const JobHandle& job);
std::vector<std::uint32_t> job_pid_list(const JobHandle& job);
ProcessSnapshot process_snapshot();

// Freezing is always possible here; tests turn it off to see the fallback.
bool suspend_usable();
void set_suspend_usable(bool usable);

}  // namespace orbel
