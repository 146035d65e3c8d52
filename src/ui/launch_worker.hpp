#pragma once
// The worker: one whole start of the application, from the counts' sweep to
// the exit code, run beside the window's thread (or on the first thread when
// there is no window).

#include <memory>

#include "core/launcher_main.hpp"
#include "install/install_context.hpp"
#include "supervise/launcher_job.hpp"
#include "supervise/start_flow.hpp"
#include "ui/view_bridge.hpp"

namespace orbel {

// Runs the start flow with the installed steps and returns the launcher's
// exit code, logged as "launcher: exit {}".
// `launcher_job` is the launcher's job, kept for the life of the process.
int run_launch_work(LaunchContext context, std::shared_ptr<LauncherJob> launcher_job, FolderOpener open_folder = {});

// The steps of a start as this build performs them, on `install`, which
// outlives them.
StartFlowSteps installed_start_steps(InstallContext& install);

// The worker's body in the product: ends the process with the exit code.
[[noreturn]] void run_launch_worker(LaunchContext context, std::shared_ptr<LauncherJob> launcher_job);

}  // namespace orbel
