#include "supervise/launcher_job.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/utf8.hpp"
#include "core/log.hpp"
#include "platform/process_list.hpp"

namespace orbel {
namespace {

// A process killed ends at once; the wait only covers a machine too loaded
// to let it go in time, and is never reached otherwise.
constexpr auto kLeftRunningEndLimit = std::chrono::seconds(10);

void add_comparable_forms(std::vector<std::string>& list, const std::filesystem::path& path) {
  std::vector<std::string> candidates;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (!ec) candidates.push_back(lossy_utf8(canonical.string()));
  candidates.push_back(lossy_utf8(path.string()));
  for (auto& text : candidates) {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    // "/" itself ends up empty: the root of the file system is never "own".
    if (text.empty()) continue;
    if (text.size() == 2 && text[1] == ':') continue;
    if (std::find(list.begin(), list.end(), text) != list.end()) continue;
    list.push_back(std::move(text));
  }
}

}  // namespace

JobHandle LauncherJob::job() const {
  std::lock_guard lock(mutex_);
  return own_;
}

JobHandle LauncherJob::make_job() {
  if (JobHandle own = job()) return own;
  // The keeper's start may take seconds: no lock is held meanwhile, so the
  // window's look at the engine's job never waits for it.
  auto made = platform::Job::create();
  if (!made) {
    log_line("supervisor: could not make a job for Pelora (" + made.error().text +
             "); its processes are followed one by one");
    return job();
  }
  JobHandle own;
  {
    std::lock_guard lock(mutex_);
    if (!own_) own_ = std::move(*made);
    own = own_;
  }
  // A job another thread made meanwhile stays; the one made here (if it
  // lost) ends with its keeper, outside the lock.
  return own;
}

void LauncherJob::set_armed(bool armed) {
  std::lock_guard limits(limits_mutex_);
  armed_.store(armed);
  send_job_limits();
}

void LauncherJob::set_holding_hand_over(bool holding) {
  std::lock_guard limits(limits_mutex_);
  holding_.store(holding);
  send_job_limits();
}

void LauncherJob::hold(JobHandle job) {
  std::lock_guard lock(mutex_);
  held_ = std::move(job);
}

JobHandle LauncherJob::held_job() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void LauncherJob::apply_job_limits() {
  std::lock_guard limits(limits_mutex_);
  send_job_limits();
}

void LauncherJob::send_job_limits() {
  // One read of both flags decides both jobs' limits; the writers change a
  // flag under the same lock, so the last limits sent follow the last change.
  const bool armed = armed_.load();
  const bool holding = holding_.load();
  if (JobHandle own = job()) (void)own->set_kill_on_close(armed && !holding);
  if (JobHandle held = held_job()) (void)held->set_kill_on_close(armed);
}

void LauncherJob::set_engine_job(JobHandle job) {
  std::lock_guard lock(mutex_);
  engine_ = std::move(job);
}

void LauncherJob::release_engine_job(const JobHandle& job) {
  std::lock_guard lock(mutex_);
  if (engine_ && engine_ == job) engine_.reset();
}

std::vector<std::uint32_t> LauncherJob::engine_job_pids() const {
  JobHandle engine;
  {
    std::lock_guard lock(mutex_);
    engine = engine_;
  }
  std::vector<std::uint32_t> pids;
  if (!engine) return pids;
  for (const auto& p : engine->members()) pids.push_back(p.pid);
  return pids;
}

void LauncherJob::set_own_programs(const std::vector<std::filesystem::path>& folders,
                                   const std::vector<std::filesystem::path>& executables) {
  OwnPrograms lists;
  for (const auto& f : folders) add_comparable_forms(lists.folders, f);
  for (const auto& e : executables) add_comparable_forms(lists.executables, e);
  std::lock_guard lock(mutex_);
  own_programs_ = std::move(lists);
}

OwnPrograms LauncherJob::own_programs() const {
  std::lock_guard lock(mutex_);
  return own_programs_;
}

void end_left_running(const std::filesystem::path& root, const LauncherJob& jobs) {
  std::vector<std::uint32_t> spared;
  if (JobHandle held = jobs.held_job()) {
    for (const auto& p : held->members()) spared.push_back(p.pid);
  }
  for (const auto& p : platform::end_processes_in(root, spared, kLeftRunningEndLimit)) {
    log_line("launcher: ended " + p.image_name() + " (pid " + std::to_string(p.pid) +
             "), left running in the root by an earlier launcher");
  }
}

}  // namespace orbel
