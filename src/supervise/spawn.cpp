#include "supervise/spawn.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/utf8.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/unicode.hpp"

namespace orbel {
namespace {

std::mutex own_job_lock;
std::mutex held_job_lock;
JobHandle held_job_slot;
JobHandle own_job;

std::mutex engine_job_lock;
JobHandle engine_job;

std::mutex own_programs_lock;
OwnPrograms own_lists;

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

std::atomic<bool>& job_armed() {
  static std::atomic<bool> armed{false};
  return armed;
}

JobHandle launcher_job() {
  std::lock_guard lock(own_job_lock);
  return own_job;
}

std::filesystem::path engine_exe_path(const std::filesystem::path& engine_folder) {
  return engine_folder / "pelora-engine";
}

bool compare_env_keys(const EnvEntry& a, const EnvEntry& b) {
  return platform::unicode_upper(a.name) < platform::unicode_upper(b.name);
}

std::vector<std::string> environment_block(const EnvList& env) {
  EnvList taken;
  for (const auto& entry : env) {
    if (entry.name.empty() || entry.name.find('=', 1) != std::string::npos) continue;
    env_remove(taken, entry.name);
    taken.push_back(entry);
  }
  // The upper-cased keys are made once, not at every comparison.
  std::vector<std::pair<std::string, const EnvEntry*>> keyed;
  keyed.reserve(taken.size());
  for (const auto& entry : taken) keyed.emplace_back(platform::unicode_upper(entry.name), &entry);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> block;
  block.reserve(keyed.size());
  for (const auto& [key, entry] : keyed) block.push_back(entry->name + "=" + entry->value);
  return block;
}

std::optional<int> quiet_show_mode(const EnvList& env) {
  for (const auto& entry : env) {
    if (entry.name != "PELORA_LAUNCH_QUIET") continue;
    if (trim_whitespace(entry.value).empty()) return std::nullopt;
    return entry.value == "minimized" ? kShowMinNoActive : kShowNoActivate;
  }
  return std::nullopt;
}

std::atomic<bool>& holding_hand_over() {
  static std::atomic<bool> holding{false};
  return holding;
}

void set_held_job(JobHandle job) {
  std::lock_guard lock(held_job_lock);
  held_job_slot = std::move(job);
}

JobHandle held_job() {
  std::lock_guard lock(held_job_lock);
  return held_job_slot;
}

void apply_job_limits() {
  const bool armed = job_armed().load();
  if (JobHandle job = launcher_job()) (void)job->set_kill_on_close(armed && !holding_hand_over().load());
  if (JobHandle job = held_job()) (void)job->set_kill_on_close(armed);
}

std::vector<std::uint32_t> engine_job_pids() {
  JobHandle job;
  {
    std::lock_guard lock(engine_job_lock);
    job = engine_job;
  }
  if (!job) return {};
  return job_pid_list(job);
}

void set_own_programs(const std::vector<std::filesystem::path>& folders,
                      const std::vector<std::filesystem::path>& executables) {
  OwnPrograms lists;
  for (const auto& f : folders) add_comparable_forms(lists.folders, f);
  for (const auto& e : executables) add_comparable_forms(lists.executables, e);
  std::lock_guard lock(own_programs_lock);
  own_lists = std::move(lists);
}

OwnPrograms own_programs() {
  std::lock_guard lock(own_programs_lock);
  return own_lists;
}

Result<EngineChild> spawn_in_job(const SpawnCommand& command, const ChannelStarter& channel) {
  JobHandle job;
  {
    std::lock_guard lock(own_job_lock);
    if (!own_job) {
      auto made = platform::Job::create();
      if (made) {
        own_job = std::move(*made);
      } else {
        log_line("supervisor: could not make a job for Pelora (" + made.error().text +
                 "); its processes are followed one by one");
      }
    }
    job = own_job;
  }

  ChannelParts parts;
  if (channel.open) {
    auto opened = channel.open(command.pipe_name, job);
    if (!opened) return std::unexpected(opened.error());
    parts = std::move(*opened);
  }

  platform::EngineLaunch launch;
  launch.program = command.program;
  launch.argv.push_back(command.program.string());
  for (const auto& a : command.arguments) launch.argv.push_back(a);
  launch.env = environment_block(command.environment);
  launch.cwd = command.working_folder;
  auto held = platform::start_held_engine(launch);
  if (!held) return std::unexpected(held.error());

  EngineChild child;
  child.pid = held->pid();
  bool was_armed = job_armed().load();
  if (job) {
    auto added = job->add_session(held->session());
    if (added) {
      job_armed().store(true);
      apply_job_limits();
      child.in_job = true;
      child.job = job;
    } else {
      log_line("containment: could not put pid " + std::to_string(child.pid) + " in its job (error " +
               std::to_string(added.error().code) + "); only it is tracked");
    }
  } else {
    log_line("containment: could not put pid " + std::to_string(child.pid) +
             " in its job (error 0); only it is tracked");
  }

  // Only now, in its job and with the job armed, does the engine run.
  if (auto released = held->release(); !released) {
    if (child.in_job && !was_armed) {
      job_armed().store(false);
      apply_job_limits();
    }
    return std::unexpected(released.error());
  }
  if (channel.start && parts.shared) channel.start(parts.shared, child.pid);

  {
    std::lock_guard lock(engine_job_lock);
    engine_job = job;
  }

  child.output = std::move(held->output);
  child.process = std::move(held->process);
  child.channel = std::move(parts.shared);
  child.first_connection = std::move(parts.first);
  child.channel_stop = channel.stop;
  child.show_mode = quiet_show_mode(command.environment);
  return child;
}

void drop_engine_child(EngineChild& child) {
  join_grace_waiter(child);
  if (child.channel) {
    auto shared = std::move(child.channel);
    child.channel.reset();
    if (child.channel_stop) child.channel_stop(shared);
  }
  if (suspend_usable()) {
    for (auto& p : child.frozen) p.send(platform::ProcessSignal::kContinue);
    child.frozen.clear();
  }
  {
    std::lock_guard lock(engine_job_lock);
    if (child.in_job && engine_job && engine_job == child.job) engine_job.reset();
  }
  child.output.reset();
  child.process = platform::ProcessHandle();
  child.frozen.clear();
  child.first_connection.reset();
  // With the engine reaped, its id may be reused once nothing is left in its
  // session; the job must not hold that id by then.
  if (child.in_job && child.job) child.job->forget_ended_sessions();
}

}  // namespace orbel
