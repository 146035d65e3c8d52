#pragma once
// A handle on one process that stays bound to it: a signal sent through the
// handle never reaches another process that reused the id.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "base/exit_status.hpp"
#include "platform/engine_socket.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

enum class EndWait : std::uint8_t { kEnded, kEvent, kTimedOut };

enum class ProcessSignal : std::uint8_t {
  kStop,       // freeze
  kContinue,   // thaw
  kTerminate,  // ask to end (a process without a handler ends at once)
  kKill,       // end at once
};

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Opens the process with this id only when it is still the one that
  // started at `start_time` (as a listing gave it); otherwise fails.
  static Result<ProcessHandle> open(std::uint32_t pid, std::uint64_t start_time);
  // A child of this process that nothing has reaped: its id can't be reused
  // yet, so no start time is needed. Its exit status can be read.
  static Result<ProcessHandle> open_child(std::uint32_t pid);

  bool valid() const { return fd_.valid(); }
  std::uint32_t pid() const { return pid_; }

  // False when the process is gone or the signal can't be sent.
  bool send(ProcessSignal signal) const;
  // True once the process has ended (a failed check counts as not ended).
  bool has_ended() const;
  // Waits up to `limit` for the end; true when it ended.
  bool wait_ended(std::chrono::milliseconds limit) const;
  // Waits for the end or for `event`, whichever comes first, up to `limit`
  // (none: no limit). The end wins when both are there.
  EndWait wait_ended_or(const WaitEvent& event, std::optional<std::chrono::milliseconds> limit) const;
  // For a handle from open_child: how it ended, once it has; the child stays
  // unreaped so its id is not reused while this handle lives.
  std::optional<ExitStatus> exit_status() const;

  // A second handle on the same process (for a thread that outlives this one).
  Result<ProcessHandle> duplicate() const;

 private:
  ProcessHandle(OwnedHandle fd, std::uint32_t pid, bool child) : fd_(std::move(fd)), pid_(pid), child_(child) {}
  void reset();
  OwnedHandle fd_;
  std::uint32_t pid_ = 0;
  bool child_ = false;
};

}  // namespace orbel::platform
