/*
 * Runs one start from cleanup to exit code: it ends and sweeps what earlier launchers left, moves
 * the launch context into the supervisor's state, starts the UI, shows a handed-over hold and then
 * runs the start flow. The flow reaches the install only through a set of callbacks; those that
 * need an InstallContext share a single one by reference, while the state is passed to them on
 * each call.
 */
#include "ui/launch_worker.hpp"

#include "core/files.hpp"
#include "core/install_root.hpp"
#include "core/log.hpp"
#include "core/quiet_mode.hpp"
#include "core/single_instance.hpp"
#include "core/exit.hpp"
#include "install/ensure_installed.hpp"
#include "install/leftovers.hpp"
#include "install/packages_prepare.hpp"
#include "install/runtimes.hpp"
#include "install/workspace_links.hpp"
#include "platform/process.hpp"
#include "supervise/channel.hpp"
#include "supervise/setup_counts.hpp"
#include "ui/ui_window.hpp"
#include "ui/update_hold.hpp"

namespace orbel {

namespace {

// The install's view of the worker's state: its root, the runtimes and
// source of its options, its git, its window's progress and the setup
// counts' phase.
InstallContext install_context_of(const SupervisorState& state) {
  InstallContext install;
  install.layout = state.layout;
  install.bun = state.options.bun;
  install.engine_bin = state.options.engine_bin;
  install.source = state.options.source;
  install.source_ref = state.options.source_ref;
  install.git_exe = state.git_exe;
  // The handle is captured by value, so the callback doesn't depend on how long the state lives.
  install.show_progress = [ui = state.ui_handle](std::string_view stage, double from, double to) {
    show_progress(ui, stage, from, to);
  };
  install.record_phase = record_step_phase;
  return install;
}

}  // namespace

int run_launch_work(LaunchContext context, std::shared_ptr<LauncherJob> launcher_job, FolderOpener open_folder) {
  // Before anything is rebuilt, nothing an earlier launcher started may
  // still write there.
  end_left_running(context.layout.root, *launcher_job);
  sweep_setup_events();
  sweep_leftovers(context.layout, local_app_data_dir());
  sweep_pipe_folders(root_window_id(context.layout.root.string()));

  SupervisorState state;
  // From here the context is taken apart member by member, so nothing below may read it; the
  // sweeps above needed its layout while it was still whole.
  state.lock = std::move(context.lock);
  state.launcher_job = std::move(launcher_job);
  state.layout = std::move(context.layout);
  state.options = std::move(context.options);
  state.run_id = std::move(context.run_id);
  state.links = std::move(context.links);
  state.git_exe = std::move(context.git_exe);
  state.engine_base_environment = platform::environment_entries();
  state.start_activation = std::move(context.start_activation);
  state.ui_handle = start_ui(state.layout.root, std::move(open_folder));

  if (state.options.hold_description) {
    const std::string& description = *state.options.hold_description;
    const auto parsed = read_json_file(description);
    if (!parsed) {
      log_line("launcher: --hold-window " + description + ": nothing to show");
    } else if (quiet_mode()) {
      log_line("launcher: quiet relaunch; the handed-over hold isn't shown");
    } else {
      HoldSettings settings;
      // The job is shared with the callback and asked on each call, so the answer isn't fixed to
      // the processes running at this moment.
      settings.app_pids = [job = state.launcher_job] { return job->engine_job_pids(); };
      HoldShown hold = show_update_hold(*parsed, settings);
      // The hand-over counts only when the hold was really shown; in the two branches above it
      // keeps its default, false.
      state.hold_handover = hold.shown;
      state.hold_pid = hold.pid;
      state.hold_process = std::move(hold.process);
    }
  }
  state.close_hold = [](std::uint32_t pid, platform::ProcessHandle process) {
    close_update_hold(pid, std::move(process));
  };

  // Built only now because it copies from the state: made before start_ui, its progress callback
  // would hold a disabled handle and show nothing.
  InstallContext install = install_context_of(state);
  const int code = run_start_flow(state, installed_start_steps(install));
  // A flow that returns with the install step still open has it closed as abandoned, before the
  // counts are flushed.
  if (is_setup_step_open(kInstallStep)) end_setup_step(kInstallStep, "abandoned");
  flush_setup_counts_once();
  log_line("launcher: exit " + std::to_string(code));
  return code;
}

void run_launch_worker(LaunchContext context, std::shared_ptr<LauncherJob> launcher_job) {
  const int code = run_launch_work(std::move(context), std::move(launcher_job));
  // What the user copied (the details of a failure) is still wanted after
  // the window is gone.
  keep_clipboard_for_exit();
  // Must come last: it doesn't return, so the clipboard has to be dealt with before it.
  exit_process(code);
}

// The callbacks keep a reference to `install`, not a copy, so what the first step settles in it is
// what the later steps are given.
StartFlowSteps installed_start_steps(InstallContext& install) {
  StartFlowSteps steps;
  steps.ensure_installed = [&install](SupervisorState& state) {
    // Runs before the copies below, because it may change these fields of `install`; copied
    // earlier, the state would keep the choice from before the install.
    auto slots = ensure_installed(install);
    // The run names the git and the source the install settled on to the
    // engine and in its known-good mark.
    state.git_exe = install.git_exe;
    state.options.source = install.source;
    state.options.source_ref = install.source_ref;
    return slots;
  };
  steps.apply_prebuilt_links = [](SupervisorState&, const std::filesystem::path& tree) {
    return apply_prebuilt_links(tree);
  };
  steps.ensure_bun = [&install](SupervisorState&, const std::filesystem::path& tree) {
    return ensure_bun(install, tree);
  };
  steps.prepare_packages = [&install](SupervisorState&, const std::filesystem::path& tree,
                                      const std::filesystem::path& bun) { return prepare_packages(install, tree, bun); };
  steps.ensure_engine = [&install](SupervisorState&, const std::filesystem::path& tree) {
    return ensure_engine(install, tree);
  };
  steps.clear_bun_lock_hash = [](SupervisorState& state) { clear_bun_lock_hash(state.layout.root); };
  return steps;
}

}  // namespace orbel
