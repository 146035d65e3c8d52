// Process entry: process-wide hygiene, then the launcher's start sequence.

#include <memory>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "core/launcher_main.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "supervise/launcher_job.hpp"
#include "ui/launch_worker.hpp"
#include "ui/launcher_icon.hpp"
#include "ui/update_hold.hpp"
#include "update/trial_job.hpp"
#include "ui/ui_window.hpp"

int main(int argc, char** argv) {
  // A job keeper is this program in another role: before anything of the
  // launcher runs, the start-up gate included.
  orbel::platform::run_job_keeper_if_started_as_one(argc, argv);
  orbel::platform::ensure_standard_descriptors();
  orbel::platform::ignore_broken_pipe_signal();
  orbel::platform::set_program_args(argc, argv);
  // Every comparison on the command line is with ASCII words, so arguments
  // that are not UTF-8 are read lossily rather than refused abnormally.
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(orbel::lossy_utf8(argv[i]));
  // The launcher's job: a job handed down is taken up on this thread, the
  // engine is started in it by the worker; it lives as long as the process.
  auto launcher_job = std::make_shared<orbel::LauncherJob>();
  orbel::launcher_main(args, [launcher_job](orbel::LaunchContext context) {
    orbel::run_ui_thread(std::move(context), [launcher_job](orbel::LaunchContext worker) {
      orbel::run_launch_worker(std::move(worker), launcher_job);
    });
  }, orbel::enter_hold_window, [launcher_job] { orbel::take_trial_job(*launcher_job); }, orbel::launcher_window_icon);
}
