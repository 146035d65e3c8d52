#include "supervise/start_flow.hpp"

#include "core/commit_reading.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "supervise/recovery.hpp"
#include "supervise/recovery_decision.hpp"
#include "supervise/setup_counts.hpp"

namespace orbel {
namespace {

constexpr const char* kInstallFailedTitle = "Orbel couldn't be installed";
constexpr const char* kStormMessage = "Orbel kept restarting without becoming stable.";
constexpr const char* kStormReason = "exit-75-storm";

// One pass of the flow ends in an exit code or in a new start from the top.
struct Pass {
  bool start_again = false;
  int exit_code = 0;
};

void end_install_step_if_open() {
  if (is_setup_step_open(kInstallStep)) end_setup_step(kInstallStep, "abandoned");
}

// A stop request before the engine ran ends the launcher as a quit does.
Pass stopped_pass() {
  log_line("launcher: stopped before Pelora started, as asked");
  end_install_step_if_open();
  return {false, 0};
}

[[noreturn]] void leave_on_trial(const StartFlowSteps& steps, const std::string& text) {
  if (steps.trial_exit) steps.trial_exit(text);
  trial_exit(text);
}

RunResult pre_run_failure(const std::string& text) {
  RunResult result;
  result.message = text;
  result.reason = "not-startable";
  result.phase = "none";
  result.outcome = RunOutcome::kFailed;
  return result;
}

// The engine runs of one pass over one slots record. Returns the result that
// needs the recovery decision, or the pass's end.
struct RunLoop {
  SupervisorState& state;
  const StartFlowSteps& steps;
  const Slots& slots;

  struct Attempt {
    RunResult result;
    bool before_engine = false;  // a failure while preparing, already logged
  };

  // Prepares the active tree and runs the engine once. A stop request ends
  // it between its steps, before the engine is started.
  Attempt run_once() {
    const std::filesystem::path tree = join_slash_path(state.layout.root, slots.activePath);
    auto failure = [&](const Error& error) {
      log_line("supervisor: " + short_commit(slots.active) + " can't start: " + error.text);
      // A full disk says so, never what the step was doing when it ran out.
      return Attempt{pre_run_failure(error.is(ErrorKind::kDiskFull) ? kDiskFullText : error.text), true};
    };
    auto stopped = [&] { return Attempt{pre_run_failure("a stop was asked for"), true}; };
    const bool app = slots.activePath == "app";
    const bool startable = steps.is_app_tree ? steps.is_app_tree(tree) : is_app_tree(tree);
    if (!startable) return failure(Error(slots.activePath + " holds no startable Orbel"));
    if (!app && steps.apply_prebuilt_links) {
      if (auto linked = steps.apply_prebuilt_links(state, tree); !linked) return failure(linked.error());
    }
    if (stop_requested()) return stopped();
    record_step_phase("bun");
    auto bun = steps.ensure_bun(state, tree);
    if (!bun) return failure(bun.error());
    if (app) {
      if (stop_requested()) return stopped();
      record_step_phase("packages");
      if (auto prepared = steps.prepare_packages(state, tree, *bun); !prepared) return failure(prepared.error());
    }
    if (stop_requested()) return stopped();
    record_step_phase("engine");
    auto engine = steps.ensure_engine(state, tree);
    if (!engine) return failure(engine.error());
    if (stop_requested()) return stopped();

    RunConfig config;
    config.tree_folder = tree;
    config.tree_ref = slots.activePath;
    config.commit = slots.active;
    config.engine_exe = engine->exe;
    config.engine_version = engine->version;
    config.bun_exe = *bun;
    RunResult result = steps.run_engine(state, config);
    // What follows this run (a relaunch, a restart, a retry) is the
    // launcher's own doing until a user answers a question.
    state.user_asked_for_start = false;
    if (result.ready) state.failures_in_a_row = 0;
    return Attempt{std::move(result), false};
  }

  // True when the relaunch may go ahead; false makes `result` a storm failure.
  bool relaunch_allowed(RunResult& result) {
    Recovery record = load_recovery(state.recovery, state.layout.root);
    if (!result.stable_reached && note_exit75(record, slots.active)) {
      (void)save_recovery(state.recovery, record, state.layout.root);
      log_line("supervisor: more than " + std::to_string(kExit75StormEarlierEnds) + " restarts (exit 75) of " +
               short_commit(slots.active) + " within 60s without becoming stable");
      result.message = kStormMessage;
      result.reason = kStormReason;
      return false;
    }
    (void)save_recovery(state.recovery, record, state.layout.root);
    log_line("supervisor: Orbel asked to be started again (exit 75)");
    return true;
  }

  Pass run() {
    while (true) {
      auto [result, before_engine] = run_once();
      // Asked to stop while preparing: no engine was started and nothing
      // failed, so the launcher ends as after a quit.
      if (before_engine && stop_requested()) return stopped_pass();
      if (!before_engine) {
        switch (result.outcome) {
          case RunOutcome::kEnded:
            log_line("supervisor: Pelora quit" + (result.message.empty() ? "" : " (" + result.message + ")"));
            end_install_step_if_open();
            return {false, state.options.self_test && !result.ready ? kExitQuit : 0};
          case RunOutcome::kRelaunchAsked:
            if (relaunch_allowed(result)) continue;
            break;
          case RunOutcome::kStoppedAfterStable:
            log_line("supervisor: Pelora stopped after it was stable (" + result.exit + "); starting it again");
            continue;
          case RunOutcome::kFailed:
            log_line("supervisor: " + result.message);
            break;
        }
      }
      if (state.on_trial) leave_on_trial(steps, result.message);
      auto question = decide_recovery(state, slots, result);
      if (!question) continue;
      const QuestionOutcome answered = run_cant_start_window(state, *question, result, [this] {
        if (steps.clear_bun_lock_hash) steps.clear_bun_lock_hash(state);
      });
      return {answered.start_again, answered.exit_code};
    }
  }
};

Pass run_pass(SupervisorState& state, const StartFlowSteps& steps) {
  auto installed = steps.ensure_installed(state);
  if (!installed) {
    const std::string& text = installed.error().text;
    log_line("install: " + text);
    end_install_step_if_open();
    // Whatever a stop request cut short is placed whole or not at all, so
    // the next start goes on from there.
    if (stop_requested()) return stopped_pass();
    if (state.on_trial) leave_on_trial(steps, text);
    if (state.options.self_test || !state.ui_handle.enabled()) return {false, kExitQuit};
    ChoiceQuestion question;
    question.title = kInstallFailedTitle;
    question.message = text;
    if (ask_choice(state.ui_handle, question) == ChoiceAnswer::kQuit) return {false, kExitQuit};
    return {true, 0};
  }
  sweep_git_locks(state.layout.app_dir(), steps.git_locks);
  return RunLoop{state, steps, *installed}.run();
}

}  // namespace

void trial_exit(const std::string& text) {
  log_line("update: on trial, Pelora didn't get ready (" + text + "); leaving it to the installed launcher");
  flush_setup_counts_once();
  exit_process(kExitTrialFailed);
}

int run_start_flow(SupervisorState& state, const StartFlowSteps& steps) {
  while (true) {
    const Pass pass = run_pass(state, steps);
    if (!pass.start_again) return pass.exit_code;
    // Only an answer in a question starts the flow again: the user asked.
    state.user_asked_for_start = true;
  }
}

}  // namespace orbel
