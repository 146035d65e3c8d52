#pragma once
// The engine's job: the processes of the engine's sessions. A small keeper
// process, started with the job, ends every member when the launcher ends
// while the job is armed, however the launcher ends. The keeper is a program
// started in its own right: the launcher's image run again in the keeper
// role.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/handle.hpp"
#include "platform/process_list.hpp"

namespace orbel::platform {

// The keeper's whole command line: one word that no one types by accident.
inline constexpr char kJobKeeperRole[] = "orbel-keeper";

// Runs this process as a job's keeper, never to return, when it was started
// as one; returns at once otherwise. The first thing main() does, in every
// program that makes jobs, so that a keeper runs nothing of the program it
// is an image of.
void run_job_keeper_if_started_as_one(int argc, char** argv);

class Job;

// A job another launcher handed over, and how many processes were in it.
struct AdoptedJob {
  std::shared_ptr<Job> job;
  std::uint64_t members = 0;
};

class Job {
 public:
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Starts the keeper: `keeper_image` in the keeper role; empty, this
  // program. Fails when the keeper can't be started or doesn't answer as one,
  // and at once in a program that never called
  // run_job_keeper_if_started_as_one.
  static Result<std::shared_ptr<Job>> create(const std::filesystem::path& keeper_image = {});

  // Takes over the job of the launcher that started this one, given as the
  // handle it handed down (by number). Fails, leaving that handle as it was,
  // when it leads to no job. Taken, the handle is this job's and stays out of
  // this process's children.
  static Result<AdoptedJob> adopt(std::uint64_t handle_number);

  // How many live processes are in the job, as its keeper counts them.
  Result<std::uint64_t> count_members();

  // The descriptor a launcher hands down to the one that takes its job over.
  NativeHandle handle() const { return command_.get(); }

  // The processes of this session become members (a member that starts a
  // session of its own leaves the job).
  Result<void> add_session(std::uint32_t session);
  // Armed: the keeper ends every member once the launcher is gone.
  Result<void> set_kill_on_close(bool armed);

  bool has_session(std::uint32_t session) const;
  // The live members of one listing, sorted by pid.
  std::vector<ProcessInfo> members(const std::vector<ProcessInfo>& listing) const;
  // The members now; ended sessions are forgotten first.
  std::vector<ProcessInfo> members();
  bool contains(std::uint32_t pid);

  // Forgets, here and in the keeper, every session no process is in any
  // more. Its id is free again then, and a process that gets it and starts
  // a session of its own must not become a member.
  void forget_ended_sessions();

  std::uint32_t keeper_pid() const { return keeper_pid_; }

  // How the keeper ended ("signal 9", "exit 0"), once it has: out of memory
  // or a stray kill leaves a job that takes no member and ends nothing with
  // the launcher, so a job kept for later needs a new one then. None while
  // it runs.
  std::optional<std::string> keeper_ended() const;

 private:
  Job(OwnedHandle command, std::uint32_t keeper_pid) : command_(std::move(command)), keeper_pid_(keeper_pid) {}
  // A session's id is its leader's pid; the leader's start time tells that
  // process from a later one with the same id.
  struct Session {
    std::uint32_t id = 0;
    std::uint64_t leader_start = 0;
  };

  Result<void> send_command(const std::string& line);
  // The keeper's next line, without its newline.
  Result<std::string> read_line(std::chrono::milliseconds limit);
  void forget_ended_locked(const std::vector<ProcessInfo>& listing);
  bool is_member_locked(const ProcessInfo& process, const std::vector<ProcessInfo>& listing) const;

  mutable std::mutex mutex_;
  OwnedHandle command_;
  std::uint32_t keeper_pid_ = 0;
  std::vector<Session> sessions_;
};

}  // namespace orbel::platform
