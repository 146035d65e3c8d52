/*
 * Lists the processes in the engine's job, judges which belong to the launcher, and freezes,
 * resumes or ends those. Both containment and freezing go through classify_job_processes, which
 * passes git and own programs and leaves out foreign ones. Freezing stores a handle for each
 * stopped process in group.frozen, and resuming sends to exactly those handles. Ending a group
 * resumes it first, then asks, waits and kills; inside a job, git gets no signal and is just
 * waited for. Timings come in from the caller.
 */
#include "supervise/containment.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/process.hpp"

namespace orbel {
namespace {

constexpr int kMaxAncestorDepth = 32;
constexpr int kSuspendPasses = 4;

std::atomic<bool> suspend_entry_points{true};

// Linux paths are compared exactly: the file system tells case apart.
bool is_own_path(const std::string& path, const OwnPrograms& own) {
  // The character after the folder must be a separator, so "/opt/app" covers "/opt/app/bin/x" but
  // neither "/opt/app2/x" nor "/opt/app" itself.
  for (const auto& folder : own.folders) {
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
        (path[folder.size()] == '/' || path[folder.size()] == '\\'))
      return true;
  }
  return std::find(own.executables.begin(), own.executables.end(), path) != own.executables.end();
}

// Walks from the process up through its parents and demands an own path at each step. If main
// process 100 starts a shell 300 from /bin and that starts an own program 400, then 400 is judged
// foreign, because the walk meets 300 before it reaches 100. A process absent from the snapshot or
// without a known path is foreign, unless it is the main process.
bool own_verdict(std::uint32_t pid, std::uint32_t main_pid, const ProcessSnapshot& snapshot, const OwnPrograms& own) {
  if (main_pid != 0 && pid == main_pid) return true;
  auto it = snapshot.processes.find(pid);
  if (it == snapshot.processes.end()) return false;
  const platform::ProcessInfo* current = &it->second;
  const std::uint32_t launcher = platform::current_pid();
  for (int depth = 0;;) {
    if (current->exe.empty()) return false;
    if (!is_own_path(current->exe, own)) return false;
    ++depth;
    std::uint32_t parent_id = current->ppid;
    if (parent_id == 0 || parent_id == current->pid || (main_pid != 0 && parent_id == main_pid) ||
        parent_id == launcher)
      return true;
    auto parent = snapshot.processes.find(parent_id);
    // An ended parent, or one whose id now names a younger process, says
    // nothing about where this process came from. A parent outside the
    // process's session is the reaper it was handed to when its own parent
    // ended: the same case.
    if (parent == snapshot.processes.end() || parent->second.session != current->session) return true;
    // A parent can't be younger than its child: with parent start 900 and child start 400, the id
    // was reused. A zero start time or an empty path leaves the parent unjudged, and the links
    // already checked decide.
    if (parent->second.start_time > current->start_time || parent->second.start_time == 0 ||
        current->start_time == 0 || parent->second.exe.empty())
      return true;
    current = &parent->second;
    // Bounds the walk, so a loop in the parent ids can't hold it forever; 32 own programs in a row
    // are enough.
    if (depth >= kMaxAncestorDepth) return true;
  }
}

std::string join_git_list(const std::vector<JobProcess>& list) {
  std::string text;
  for (const auto& p : list) {
    if (!text.empty()) text += ", ";
    text += std::to_string(p.pid) + " " + p.image_name;
  }
  return text;
}

// The listed start time goes along with the pid, because a pid alone may name a later process by
// now. False means the process couldn't be opened or signalled.
bool signal_listed(const JobProcess& p, platform::ProcessSignal signal) {
  auto handle = platform::ProcessHandle::open(p.pid, p.start_time);
  return handle && handle->send(signal);
}

// Lists the job afresh on each call, so children started since the last poll are seen; verdicts
// already in `state` are reused.
std::vector<JobProcess> own_non_git(ClassifyState& state, const JobHandle& job) {
  auto own = classify_job_processes(state, job_processes(job));
  std::erase_if(own, [](const JobProcess& p) { return is_git_process(p); });
  return own;
}

OwnPrograms own_programs_of(const ProcessGroup& group) {
  return group.launcher_job ? group.launcher_job->own_programs() : OwnPrograms{};
}

void disarm(const ProcessGroup& group) {
  if (group.launcher_job) group.launcher_job->set_armed(false);
}

}  // namespace

bool suspend_usable() { return suspend_entry_points.load(); }
void set_suspend_usable(bool usable) { suspend_entry_points.store(usable); }

// Compares just the first three letters, in any case, so helpers such as "git-remote-https" count
// as git too.
bool is_git_process(const JobProcess& process) {
  const auto& name = process.image_name;
  if (name.size() < 3) return false;
  return ascii_lower(name.substr(0, 3)) == "git";
}

ProcessSnapshot process_snapshot() {
  ProcessSnapshot snapshot;
  for (auto& p : platform::list_processes()) {
    auto pid = p.pid;
    snapshot.processes.emplace(pid, std::move(p));
  }
  return snapshot;
}

std::vector<JobProcess> job_processes(const JobHandle& job) {
  std::vector<JobProcess> result;
  if (!job) return result;
  for (const auto& p : job->members()) result.push_back(JobProcess{p.image_name(), p.pid, p.start_time});
  return result;
}

std::vector<std::uint32_t> job_pid_list(const JobHandle& job) {
  std::vector<std::uint32_t> pids;
  if (!job) return pids;
  for (const auto& p : job->members()) pids.push_back(p.pid);
  return pids;
}

// Keeps the input order and drops foreign processes. Verdicts stay in `state` by pid, so a process
// judged own stays own after its parents have ended, and the system-wide snapshot is taken only
// when a pid that isn't git has no verdict yet.
std::vector<JobProcess> classify_job_processes(ClassifyState& state, const std::vector<JobProcess>& processes) {
  bool all_known = std::all_of(processes.begin(), processes.end(), [&](const JobProcess& p) {
    return is_git_process(p) || state.verdicts.contains(p.pid);
  });
  if (!all_known) {
    ProcessSnapshot snapshot = process_snapshot();
    for (const auto& p : processes) {
      if (is_git_process(p) || state.verdicts.contains(p.pid)) continue;
      state.verdicts[p.pid] = own_verdict(p.pid, state.main_pid, snapshot, state.own);
    }
  }
  std::vector<JobProcess> result;
  for (const auto& p : processes) {
    if (is_git_process(p) || state.verdicts[p.pid]) {
      result.push_back(p);
      continue;
    }
    // insert() succeeds once per pid, so repeated polling with the same state logs and counts a
    // foreign process a single time.
    if (state.label && state.reported.insert(p.pid).second) {
      ++state.foreign_count;
      log_line("supervisor: pid " + std::to_string(p.pid) + " (" + p.image_name + ") in pelora-engine's " +
               *state.label + " isn't one of Pelora's own programs; leaving it");
    }
  }
  return result;
}

// Works in stages that must keep their order: ask own programs to end, poll until they are gone or
// the grace is over, kill the rest, then wait for git. Each stage lists the job again instead of
// trusting the first list. With no own or git process at the start, the stages are skipped and
// just the foreign count is logged.
void contain_job(const JobHandle& job, const OwnPrograms& own_programs, std::uint32_t main_pid,
                 std::string_view reason, const ContainTimings& timings) {
  const std::string why(reason);
  ClassifyState state;
  state.label = "job";
  state.main_pid = main_pid;
  state.own = own_programs;
  auto own = classify_job_processes(state, job_processes(job));
  if (!own.empty()) {
    for (const auto& p : own) {
      if (is_git_process(p)) {
        log_line("containment: " + why + ": letting git finish (" + std::to_string(p.pid) + " " + p.image_name + ")");
      } else {
        log_line("containment: " + why + ": asking " + std::to_string(p.pid) + " (" + p.image_name + ") to end");
        signal_listed(p, platform::ProcessSignal::kTerminate);
      }
    }

    double grace_end = seconds_since_start() + timings.grace_seconds;
    while (seconds_since_start() < grace_end) {
      if (own_non_git(state, job).empty()) break;
      sleep_ms(timings.grace_poll_ms);
    }

    // Kills in rounds, since a process may start another between the listing and the signal. With
    // the default timings the last round is pass 200, after 200 sleeps of 50 ms, so survivors hold
    // this up for about 10 seconds. Only pass 0 logs each process.
    for (int pass = 0;; ++pass) {
      auto left = own_non_git(state, job);
      if (left.empty()) break;
      for (const auto& p : left) {
        if (pass == 0)
          log_line("containment: " + why + ": " + std::to_string(p.pid) + " (" + p.image_name +
                   ") didn't end within 3s; terminating it");
        signal_listed(p, platform::ProcessSignal::kKill);
      }
      if (pass >= timings.last_terminate_pass) {
        log_line("containment: " + std::to_string(left.size()) + " process(es) survive TerminateProcess; going on");
        break;
      }
      sleep_ms(timings.terminate_pass_ms);
    }

    // Git's clock starts after the own programs are gone. At the deadline git is left running,
    // because a killed git would leave its lock files behind.
    double git_end = seconds_since_start() + timings.git_wait_seconds;
    for (;;) {
      auto git = classify_job_processes(state, job_processes(job));
      std::erase_if(git, [](const JobProcess& p) { return !is_git_process(p); });
      if (git.empty()) break;
      if (seconds_since_start() > git_end) {
        log_line("containment: " + std::to_string(git.size()) + " git process(es) still running 5s later (" +
                 join_git_list(git) + "); leaving them so git releases its own locks");
        break;
      }
      sleep_ms(timings.git_poll_ms);
    }
  }
  if (state.foreign_count != 0)
    log_line("supervisor: left " + std::to_string(state.foreign_count) +
             " process(es) that aren't Pelora's own running");
}

bool suspend_group(ProcessGroup& group) {
  return suspend_group(group, [&group] { return job_processes(group.job); });
}

// Repeats listing and stopping until a pass finds nothing new, because a process can start a child
// before it is stopped. If 11 starts 12 just before being stopped, pass 0 stops 11, pass 1 stops
// 12 and pass 2 finds nothing and returns. When the fourth pass still found new ones the answer is
// false. Processes stopped before a false result remain stopped in group.frozen until the group is
// resumed.
bool suspend_group(ProcessGroup& group, const std::function<std::vector<JobProcess>()>& list_job) {
  if (!suspend_usable()) return false;
  ClassifyState state;
  state.main_pid = group.pid;
  state.own = own_programs_of(group);
  std::set<std::uint32_t> handled;
  bool all_frozen = true;
  for (int pass = 0; pass < kSuspendPasses; ++pass) {
    std::vector<JobProcess> candidates;
    if (group.in_job) {
      candidates = classify_job_processes(state, list_job());
    } else if (group.pid != 0) {
      // Outside a job just the main process is known; the second pass finds it handled and ends
      // the loop.
      candidates.push_back(JobProcess{{}, group.pid, 0});
    }
    std::erase_if(candidates, [&](const JobProcess& p) { return handled.contains(p.pid); });
    if (candidates.empty()) return all_frozen;
    for (const auto& p : candidates) {
      handled.insert(p.pid);
      // The main process is our own child: its handle is already bound to it.
      auto handle = (p.pid == group.pid && group.process.valid()) ? group.process.duplicate()
                                                                   : platform::ProcessHandle::open(p.pid, p.start_time);
      // A failure isn't retried, as the pid is already in `handled`. The others are still frozen,
      // but the result becomes false.
      if (!handle || !handle->send(platform::ProcessSignal::kStop)) {
        all_frozen = false;
        continue;
      }
      group.frozen.push_back(std::move(*handle));
    }
  }
  return false;
}

void resume_suspended(ProcessGroup& group) {
  if (!suspend_usable()) return;
  for (auto& p : group.frozen) p.send(platform::ProcessSignal::kContinue);
  group.frozen.clear();
}

void resume_and_disarm(ProcessGroup& group) {
  resume_suspended(group);
  disarm(group);
}

// A stopped process doesn't act on a terminate request until it is continued, so without the
// resume it would sit out the grace and be killed. Without a job, only the main process is ended:
// by default 3 seconds after the request it is killed, with up to 5 more to see it end.
void end_group(ProcessGroup& group, std::string_view reason, const ContainTimings& timings) {
  resume_suspended(group);
  if (group.in_job) {
    contain_job(group.job, own_programs_of(group), group.pid, reason, timings);
  } else if (!group.exit_status && group.process.valid()) {
    if (!group.process.has_ended()) {
      log_line("containment: " + std::string(reason) + ": ending " + std::to_string(group.pid));
      group.process.send(platform::ProcessSignal::kTerminate);
      if (!group.process.wait_ended(std::chrono::milliseconds(timings.end_main_close_ms))) {
        group.process.send(platform::ProcessSignal::kKill);
        group.process.wait_ended(std::chrono::milliseconds(timings.end_main_kill_ms));
      }
    }
    try_wait_engine(group);
  }
  disarm(group);
}

bool is_in_group(const ProcessGroup& group, std::uint32_t pid) {
  // A group without a main process has pid 0, which would otherwise match here.
  if (pid == 0) return false;
  if (pid == group.pid) return true;
  return group.in_job && group.job && group.job->contains(pid);
}

// Never waits: an empty result means the engine still runs or has no valid handle. Once read, the
// status is kept and returned by later calls.
std::optional<ExitStatus> try_wait_engine(ProcessGroup& group) {
  if (!group.exit_status && group.process.valid() && group.process.has_ended())
    group.exit_status = group.process.exit_status();
  return group.exit_status;
}

// Returns at once and leaves the kill to a thread with its own handle, so the wait doesn't depend
// on group.process. The jthread passes its stop token as the first argument. Assigning over an
// earlier waiter stops and joins that one first.
void close_gracefully(ProcessGroup& group, const ContainTimings& timings) {
  if (group.exit_status || !group.process.valid()) return;
  group.process.send(platform::ProcessSignal::kTerminate);
  auto copy = group.process.duplicate();
  if (!copy) return;
  try {
    group.grace_waiter = std::jthread(terminate_after_grace, std::move(*copy), timings.close_grace_ms);
  } catch (...) {
    fail_fast("could not start the grace waiter");
  }
}

void terminate_after_grace(std::stop_token stop, platform::ProcessHandle process, std::uint64_t grace_ms) {
  if (!process.valid()) return;
  const std::chrono::milliseconds grace(grace_ms);
  auto stop_event = platform::WaitEvent::create();
  if (!stop_event) {
    // Without an event a stop request can't cut the wait short, so this path may take the whole
    // grace.
    if (!process.wait_ended(grace)) process.send(platform::ProcessSignal::kKill);
    return;
  }
  // Runs at once if the stop was already requested, so an early stop isn't lost. Declared after
  // stop_event, it is destroyed first and can't touch a dead event.
  std::stop_callback at_stop(stop, [&] { stop_event->set(); });
  if (process.wait_ended_or(*stop_event, grace) == platform::EndWait::kTimedOut) {
    process.send(platform::ProcessSignal::kKill);
  }
}

// The stop request wakes the waiter, so the join needn't last the rest of the grace. A waiter
// woken this way leaves the process alone.
void join_grace_waiter(ProcessGroup& group) {
  if (!group.grace_waiter.joinable()) return;
  group.grace_waiter.request_stop();
  group.grace_waiter.join();
}

}  // namespace orbel
