#include "ui/launch_worker.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/quiet_mode.hpp"
#include "core/exit.hpp"
#include "install/ensure_installed.hpp"
#include "install/leftovers.hpp"
#include "install/packages_prepare.hpp"
#include "install/runtimes.hpp"
#include "install/workspace_links.hpp"
#include "supervise/setup_counts.hpp"
#include "ui/ui_window.hpp"
#include "ui/update_hold.hpp"

namespace orbel {

int run_launch_work(LaunchContext context, const StartFlowSteps& steps, std::shared_ptr<LauncherJob> launcher_job,
                    FolderOpener open_folder) {
  sweep_setup_events();
  sweep_leftovers(context.layout);

  SupervisorState state;
  state.lock = std::move(context.lock);
  state.launcher_job = std::move(launcher_job);
  state.layout = std::move(context.layout);
  state.options = std::move(context.options);
  state.run_id = std::move(context.run_id);
  state.links = std::move(context.links);
  state.git_exe = std::move(context.git_exe);
  state.ui_handle = start_ui(state.layout.root, std::move(open_folder));

  if (state.options.hold_description) {
    const std::string& description = *state.options.hold_description;
    const std::optional<Json> parsed = read_json_file(description);
    if (!parsed) {
      log_line("launcher: --hold-window " + description + ": nothing to show");
    } else if (quiet_mode()) {
      log_line("launcher: quiet relaunch; the handed-over hold isn't shown");
    } else {
      HoldSettings settings;
      settings.app_pids = [job = state.launcher_job] { return job->engine_job_pids(); };
      HoldShown hold = show_update_hold(*parsed, settings);
      state.hold_handover = hold.shown;
      state.hold_pid = hold.pid;
      state.hold_process = std::move(hold.process);
    }
  }
  state.close_hold = [](std::uint32_t pid, platform::ProcessHandle process) {
    close_update_hold(pid, std::move(process));
  };

  const int code = run_start_flow(state, steps);
  if (is_setup_step_open(kInstallStep)) end_setup_step(kInstallStep, "abandoned");
  flush_setup_counts_once();
  log_line("launcher: exit " + std::to_string(code));
  return code;
}

void run_launch_worker(LaunchContext context, std::shared_ptr<LauncherJob> launcher_job) {
  const int code = run_launch_work(std::move(context), installed_start_steps(), std::move(launcher_job));
  // What the user copied (the details of a failure) is still wanted after
  // the window is gone.
  keep_clipboard_for_exit();
  exit_process(code);
}

StartFlowSteps installed_start_steps() {
  StartFlowSteps steps;
  steps.ensure_installed = [](SupervisorState& state) { return ensure_installed(state); };
  steps.apply_prebuilt_links = [](SupervisorState&, const std::filesystem::path& tree) {
    return apply_prebuilt_links(tree);
  };
  steps.ensure_bun = [](SupervisorState& state, const std::filesystem::path& tree) {
    return ensure_bun(state, tree);
  };
  steps.prepare_packages = [](SupervisorState& state, const std::filesystem::path& tree,
                              const std::filesystem::path& bun) { return prepare_packages(state, tree, bun); };
  steps.ensure_engine = [](SupervisorState& state, const std::filesystem::path& tree) {
    return ensure_engine(state, tree);
  };
  steps.clear_bun_lock_hash = [](SupervisorState& state) { clear_bun_lock_hash(state.layout.root); };
  return steps;
}

}  // namespace orbel
