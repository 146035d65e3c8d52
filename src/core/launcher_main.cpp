#include "core/launcher_main.hpp"

#include <system_error>

#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/start_activation.hpp"
#include "core/time.hpp"
#include "core/trial_record.hpp"
#include "platform/child_process.hpp"
#include "platform/message_box.hpp"
#include "platform/process.hpp"
#include "platform/std_streams.hpp"

namespace orbel {
namespace {

constexpr std::string_view kMessageCaption = "Orbel";
constexpr int kExitRefused = 1;
constexpr int kExitSelfTestLocked = 1;

}  // namespace

std::string make_run_id(std::uint32_t pid, std::uint64_t unix_ms) {
  return std::to_string(pid) + "-" + std::to_string(unix_ms);
}

void launcher_main(std::span<const std::string> args, UiThreadEntry enter_ui, HoldWindowEntry hold_window,
                   const TakeTrialJob& take_trial_job, const DialogIcon& dialog_icon) {
  if (args.size() == 2 && args[1] == "--version") {
    platform::write_standard_output(std::to_string(launcher_config().version) + "\n");
    exit_process(0);
  }

  // Taken before the gate rewrites the environment and before any thread
  // exists: used once, by this start's first window or by what a second
  // start passes on, and inherited by no child.
  const platform::ActivationContext activation = take_activation_from_environment();
  // A launcher that another launcher's child runner started is no child of
  // that runner's: nothing it starts, its engine above all, carries the
  // other's tag, which tells what that launcher left running.
  platform::unset_env(platform::kLauncherChildVariable);
  if (auto gate = prepare_install_root(args); !gate) {
    platform::show_error_message(kMessageCaption, gate.error().text,
                                 dialog_icon ? dialog_icon() : platform::WindowIcon{});
    exit_process(kExitRefused);
  }

  LaunchContext context;
  // The gate only succeeds with a root, so this is the root it claimed.
  context.layout.root = launcher_root_dir().value_or(std::filesystem::current_path());
  context.layout.private_data = 1;
  std::error_code ignored;
  std::filesystem::create_directories(context.layout.logs_dir(), ignored);
  // A running launcher may still be writing this log: trimming replaces the
  // file, so it waits until this process holds the lock.
  init_log(context.layout.launcher_log(), /*trim=*/false);

  std::span<const std::string> options_args = args.empty() ? args : args.subspan(1);
  ArgumentOutcome outcome = read_launch_options(options_args, context.options);
  for (const std::string& message : outcome.log_messages) log_line(message);
  if (outcome.exit_code) {
    platform::write_standard_output(outcome.standard_output);
    platform::write_standard_error(outcome.standard_error);
    exit_process(*outcome.exit_code);
  }
  // A hold process only covers a window: it takes no lock and forwards nothing.
  if (context.options.hold_window && hold_window != nullptr) exit_process(hold_window(*context.options.hold_window));

  const std::string root_text = context.layout.root.string();
  auto lock = acquire_launcher_lock(context.layout.launcher_lock());
  if (!lock) {
    if (!lock.error().held_by_other) log_line("launcher: couldn't open " + lock.error().error.text);
    log_line("launcher: another launcher owns " + root_text + "; exiting");
    if (context.options.self_test) exit_process(kExitSelfTestLocked);
    forward_to_running_launcher(context.layout.root, context.options.links, {}, activation);
    exit_process(0);
  }
  context.lock = std::move(*lock);
  init_log(context.layout.launcher_log(), /*trim=*/true);

  if (take_trial_job) take_trial_job();
  install_console_handler();
  if (context.options.recovery) {
    TrialRecord record = read_trial_record(context.layout);
    if (record.refused != 0) {
      log_line("update: --recovery: launcher " + std::to_string(record.refused) + " may be tried again");
      record.refused = 0;
      write_trial_record(context.layout, record);
    }
  }

  log_line("launcher: Orbel launcher " + std::to_string(launcher_config().version) + " (" +
           std::string(kSupervisorKind) + " supervisor) at " + root_text);

  context.run_id = make_run_id(platform::current_pid(), unix_time_ms());
  context.links = context.options.links;
  context.start_activation = std::make_shared<StartActivation>(activation);
  enter_ui(std::move(context));
  exit_process(0);
}

}  // namespace orbel
