/*
 * Starts the engine in steps: the channel is opened, the process created but held, added to its
 * job, then released and the channel started. This order lets a failure up to the release return
 * before the engine has run. spawn_in_job gathers the pieces in an EngineChild, and
 * drop_engine_child takes that record apart when the run is over.
 */
#include "supervise/spawn.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/unicode.hpp"

namespace orbel {

std::filesystem::path engine_exe_path(const std::filesystem::path& engine_folder) {
  return engine_folder / "pelora-engine";
}

bool compare_env_keys(const EnvEntry& a, const EnvEntry& b) {
  return platform::unicode_upper(a.name) < platform::unicode_upper(b.name);
}

std::vector<std::string> environment_block(const EnvList& env) {
  EnvList taken;
  for (const auto& entry : env) {
    // The search starts at the second byte, so a name like "=C:" is kept while "A=B" is dropped.
    if (entry.name.empty() || entry.name.find('=', 1) != std::string::npos) continue;
    // Removing before appending lets the last entry win: A=1, B=2, A=3 leaves B=2, A=3.
    env_remove(taken, entry.name);
    taken.push_back(entry);
  }
  // The upper-cased keys are made once, not at every comparison.
  std::vector<std::pair<std::string, const EnvEntry*>> keyed;
  keyed.reserve(taken.size());
  // The pairs point into taken, so it must not grow or change from here on.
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
    // Trimming only decides whether the value is blank; the match below is exact, so " minimized"
    // with its leading space gives kShowNoActivate.
    if (trim_whitespace(entry.value).empty()) return std::nullopt;
    return entry.value == "minimized" ? kShowMinNoActive : kShowNoActivate;
  }
  return std::nullopt;
}

Result<EngineChild> spawn_in_job(const std::shared_ptr<LauncherJob>& launcher_job, const SpawnCommand& command,
                                 const ChannelStarter& channel) {
  JobHandle job = launcher_job->make_job();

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
  child.launcher_job = launcher_job;
  // Remembered so that a failed release undoes only the arming done by this spawn.
  const bool was_armed = launcher_job->armed();
  if (job) {
    auto added = job->add_session(held->session());
    if (added) {
      launcher_job->set_armed(true);
      child.in_job = true;
      child.job = job;
    } else {
      // Not fatal: the engine still runs, but in_job isn't set, so drop_engine_child leaves the
      // job's records alone.
      log_line("containment: could not put pid " + std::to_string(child.pid) + " in its job (error " +
               std::to_string(added.error().code) + "); only it is tracked");
    }
  } else {
    log_line("containment: could not put pid " + std::to_string(child.pid) +
             " in its job (error 0); only it is tracked");
  }

  // Only now, in its job and with the job armed, does the engine run.
  if (auto released = held->release(); !released) {
    if (child.in_job && !was_armed) launcher_job->set_armed(false);
    return std::unexpected(released.error());
  }
  // Comes after the release because the listener is started only for an engine that runs; skipped
  // when open made no channel.
  if (channel.start && parts.shared) channel.start(parts.shared, child.pid);

  launcher_job->set_engine_job(job);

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
    // The field is emptied before the stop call, so the record no longer offers a channel that is
    // ending, while the local pointer keeps it alive until the call returns.
    auto shared = std::move(child.channel);
    child.channel.reset();
    if (child.channel_stop) child.channel_stop(shared);
  }
  resume_suspended(child);
  if (child.in_job && child.launcher_job) child.launcher_job->release_engine_job(child.job);
  child.output.reset();
  child.process = platform::ProcessHandle();
  child.frozen.clear();
  child.first_connection.reset();
  // With the engine reaped, its id may be reused once nothing is left in its
  // session; the job must not hold that id by then.
  if (child.in_job && child.job) child.job->forget_ended_sessions();
}

}  // namespace orbel
