#pragma once
// The containment half of the engine's child record: the spawn makes it,
// containment freezes, ends or lets go of its tree.

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/exit_status.hpp"
#include "platform/process_handle.hpp"
#include "supervise/launcher_job.hpp"

namespace orbel {

struct ProcessGroup {
  bool in_job = false;
  JobHandle job;  // the launcher's job; shared, not owned by the run
  // Whose job it is: disarmed when the tree ends or is let go, and the
  // source of the own-program lists. None: nothing to disarm, nothing own
  // but the main process.
  std::shared_ptr<LauncherJob> launcher_job;
  std::vector<platform::ProcessHandle> frozen;
  std::optional<ExitStatus> exit_status;  // none: no exit code yet
  platform::ProcessHandle process;         // the engine's main process
  std::uint32_t pid = 0;
  // Started by close_gracefully; stopped and joined with the run's end.
  std::jthread grace_waiter;
};

// Lets the frozen processes of the tree run again.
void resume_suspended(ProcessGroup& group);
// Stops the grace waiter, if any, and waits for its end.
void join_grace_waiter(ProcessGroup& group);

}  // namespace orbel
