#pragma once
// The engine's job: the processes of the engine's sessions. A small keeper
// process, started with the job, ends every member when the launcher ends
// while the job is armed, however the launcher ends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/process_list.hpp"

namespace orbel::platform {

class Job {
 public:
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Starts the keeper. Fails with the system error when it can't.
  static Result<std::shared_ptr<Job>> create();

  // The processes of this session become members (a member that starts a
  // session of its own leaves the job).
  Result<void> add_session(std::uint32_t session);
  // Armed: the keeper ends every member once the launcher is gone.
  Result<void> set_kill_on_close(bool armed);

  bool has_session(std::uint32_t session) const;
  // The live members of one listing, sorted by pid.
  std::vector<ProcessInfo> members(const std::vector<ProcessInfo>& listing) const;
  std::vector<ProcessInfo> members() const { return members(list_processes()); }
  bool contains(std::uint32_t pid) const;

  std::uint32_t keeper_pid() const { return keeper_pid_; }

 private:
  Job(int command_fd, std::uint32_t keeper_pid) : command_fd_(command_fd), keeper_pid_(keeper_pid) {}
  Result<void> send_command(const std::string& line);

  mutable std::mutex mutex_;
  int command_fd_ = -1;
  std::uint32_t keeper_pid_ = 0;
  std::vector<std::uint32_t> sessions_;
};

}  // namespace orbel::platform
