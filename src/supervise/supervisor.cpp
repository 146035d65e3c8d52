/*
 * Runs the engine process once, from spawn to exit, and reports how the run ended. Reader and
 * listener threads only feed queues; one loop takes lines and new connections from them, runs the
 * timed checks and looks for the engine's end, and it alone decides what happens. All of it works
 * on one Run, where the channel and the status file are two sources for the same progress. A
 * failure or quit does not leave the loop at once: it is noted, the engine is ended or asked to
 * end, and the result is settled after the exit is seen.
 */
#include "supervise/supervisor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/exit_status.hpp"
#include "base/utf8.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/pending_activation.hpp"
#include "core/quiet_mode.hpp"
#include "core/single_instance.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/process.hpp"
#include "supervise/channel.hpp"
#include "supervise/channel_message.hpp"
#include "supervise/engine_env.hpp"
#include "supervise/engine_output.hpp"
#include "supervise/known_good.hpp"
#include "supervise/run_decisions.hpp"
#include "supervise/setup_counts.hpp"
#include "supervise/spawn.hpp"
#include "supervise/status_file.hpp"

namespace orbel {
namespace {

constexpr std::string_view kQuitLine = "{\"op\":\"quit\"}\n";
constexpr std::string_view kNoSignerText = "This install has no checkout to sign in.";
constexpr std::size_t kLoggedLineBytes = 200;
constexpr std::size_t kCountsCommitBytes = 80;
constexpr std::size_t kCountsVersionBytes = 40;
constexpr std::size_t kPreparedHeadBytes = 12;
// A self-test that captures the screen keeps the engine up at least this long.
constexpr double kCaptureHoldSeconds = 4.0;

// Everything one call of run_engine_once keeps between turns.
struct Run {
  SupervisorState& state;
  const RunConfig& config;
  RunResult result;
  std::uint64_t generation = 0;
  std::filesystem::path status_path;
  // The cut commit and engine version, handed on when the engine becomes ready.
  std::string counts_text;
  bool install_step_open = false;

  // Declared before the child, so they are joined after it has let go of
  // its channel.
  ChannelThreads threads;
  EngineChild child;
  // Shared with the thread side of the output copy, which fills it while this run goes on; the
  // result takes its copy at the end.
  std::shared_ptr<OutputTail> tail = std::make_shared<OutputTail>();
  OutputCopy output;
  // The queues are made only after a successful spawn, so these three are empty until
  // open_channel_queues has run.
  std::optional<LineSender> lines_in;
  std::optional<LineReceiver> lines;
  std::optional<AcceptReceiver> accepted;
  ConnectionRegistry registry;
  std::uint64_t next_id = 1;
  std::uint64_t reconnections = 0;

  double spawn_time = 0;
  // This deadline, like the quit and teardown ones below, means something only while its armed
  // flag is set.
  double ready_deadline = 0;
  bool ready_armed = true;
  bool grace_used = false;
  double next_status_read = 0;
  // Set once, by whichever source reports ready first. Holding a value is what "ready" means in
  // the rest of this code.
  std::optional<double> ready_time;
  std::optional<double> stable_deadline;
  std::optional<double> self_test_deadline;
  // The first failure stays: callers check that none is set before they record one.
  std::optional<std::string> failure;
  bool exit_announced = false;
  bool exit_expected = false;
  std::int32_t announced_code = 0;
  bool quit_sent = false;
  double quit_deadline = 0;
  bool quit_armed = false;
  double teardown_deadline = 0;
  bool teardown_armed = false;
  bool teardown_overran = false;
  // The phases from the two sources are kept apart, since the ready deadline weighs them
  // separately; furthest_phase joins them when the run ends.
  std::string channel_phase;
  std::string status_phase;
  LaunchMilestones launch;
  // True while this run is responsible for an update hold, which it must close or hand to the next
  // run. The pid below counts only while this is true.
  bool hold = false;
  std::uint32_t hold_pid = 0;

  Run(SupervisorState& s, const RunConfig& c) : state(s), config(c) {}
};

std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(cut_at_char_boundary(text, bytes));
}

std::string one_decimal(double seconds) {
  // Rounds half away from zero to whole tenths: 2.46 gives 25 tenths and "2.5".
  const auto tenths = static_cast<long long>(seconds * 10.0 + (seconds < 0 ? -0.5 : 0.5));
  const long long whole = tenths / 10;
  const long long frac = tenths % 10 < 0 ? -(tenths % 10) : tenths % 10;
  // A value such as -0.26 gives -3 tenths, whose whole part is 0 and would lose the sign, so the
  // minus is added by hand: "-0.3".
  return (tenths < 0 && whole == 0 ? "-" : "") + std::to_string(whole) + "." + std::to_string(frac);
}

// Writes to the latest connection; false when there is none or the write failed.
bool write_latest(Run& run, std::string_view bytes) {
  if (!run.registry.latest) return false;
  auto it = run.registry.connections.find(*run.registry.latest);
  if (it == run.registry.connections.end()) return false;
  return write_pipe(*it->second, bytes).has_value();
}

void close_update_hold(Run& run) {
  // The hold process is moved out of the shared state, so a hold can be closed only once; the flag
  // is cleared to keep later calls from trying.
  if (run.state.close_hold) run.state.close_hold(run.hold_pid, std::move(run.state.hold_process));
  run.hold = false;
  run.hold_pid = 0;
}

void record_failure(Run& run, std::string message, std::string_view reason_code,
                    std::string_view end_reason) {
  // The failure is noted before the group is ended, so the checks that follow see a failed run.
  // The loop still goes on until the engine's exit is seen, and finish_engine_run then feeds this
  // message into the decision on the outcome.
  run.failure = std::move(message);
  run.result.reason = std::string(reason_code);
  end_group(run.child, end_reason, run.state.timings.contain);
}

void mark_ready(Run& run, std::string_view source) {
  mark_engine_ready(run.spawn_time, run.counts_text, source, run.state, run.install_step_open,
                    run.ready_time, run.stable_deadline, run.self_test_deadline);
}

void handle_sign(Run& run, const ChannelMessage& message, std::uint64_t from) {
  // Starts as a refusal, which stands when there is no signer; a signer's answer, commit or error,
  // replaces it.
  std::expected<std::string, std::string> signed_commit =
      std::unexpected(std::string(kNoSignerText));
  if (run.state.checkout_signer) {
    signed_commit = sign_checkout(*run.state.checkout_signer, message.commit, message.ahead_of_move);
  }
  Json reply = Json::object();
  if (signed_commit) {
    reply["commit"] = *signed_commit;
  } else {
    log_line("signing: refused: " + signed_commit.error());
    reply["error"] = signed_commit.error();
  }
  reply["id"] = message.id;
  reply["ok"] = signed_commit.has_value();
  reply["op"] = "sign-result";
  // The answer goes to the connection that asked, not to the latest one, and is dropped if that
  // one has closed meanwhile. Bytes that are not UTF-8 in an error text are replaced, because dump
  // would otherwise throw.
  auto it = run.registry.connections.find(from);
  if (it == run.registry.connections.end()) return;
  (void)write_pipe(*it->second,
                   reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Applies one line from the engine to the run. Lines are also handled after the engine has ended,
// through handle_last_lines, so each case has to cope with a run that already failed or announced
// its exit.
void handle_line(Run& run, std::uint64_t from, const std::string& line) {
  const ChannelMessage message = read_channel_message(line);
  using Kind = ChannelMessage::Kind;
  switch (message.kind) {
    case Kind::kMalformed:
      log_line("channel: ignored malformed line " + cut(line, kLoggedLineBytes));
      break;
    case Kind::kIgnored:
      log_line("supervisor: ignored message " + cut(line, kLoggedLineBytes));
      break;
    case Kind::kReady:
      // A late ready must not turn a run that is being ended into a ready one.
      if (run.failure || run.exit_announced) {
        log_line("supervisor: ready after this run was ended; ignored");
        return;
      }
      run.channel_phase = "ready";
      mark_ready(run, "channel");
      // The hold goes even when the status file had marked the engine ready earlier, as mark_ready
      // then does nothing.
      if (run.hold) close_update_hold(run);
      break;
    case Kind::kStartup: {
      const std::string phase = message.phase.value_or("");
      const int rank = message.phase ? phase_rank(phase) : -1;
      // Phases only move forward: a repeated or earlier one is dropped, so the channel phase stays
      // the furthest reported over the channel.
      if (rank <= phase_rank(run.channel_phase)) return;
      run.channel_phase = phase;
      set_launch_stage(run.launch, phase);
      log_line("supervisor: startup " + phase);
      if (phase == "window-painted" && run.hold) close_update_hold(run);
      break;
    }
    case Kind::kFailed:
      log_line("supervisor: Pelora reported failure: " + message.reason);
      // Once the run is stable, a reported problem is only logged and the engine keeps running.
      if (!run.failure && !run.result.stable_reached) {
        record_failure(run, "Orbel reported a problem: " + message.reason, "reported-failure",
                       "Orbel reported a failure");
      }
      break;
    case Kind::kExiting:
      log_line("supervisor: pelora-engine is exiting with " + std::to_string(message.exit_code));
      // From here on the ready, stable and quit deadlines no longer act on this run; the teardown
      // deadline set below takes their place and bounds how long the engine may still take.
      run.exit_announced = true;
      run.exit_expected = message.exit_expected;
      run.announced_code = message.exit_code;
      if (message.quiet) {
        set_quiet_mode(*message.quiet);
        // A quiet relaunch shows no window, so a hold still open from the last update is closed
        // now.
        if (quiet_mode() && run.hold) close_update_hold(run);
      }
      run.teardown_deadline = seconds_since_start() + run.state.timings.teardown_seconds;
      run.teardown_armed = true;
      break;
    case Kind::kPrepared:
      log_line("supervisor: Pelora prepared " + (message.head ? cut(*message.head, kPreparedHeadBytes) : "-"));
      break;
    case Kind::kHold: {
      // A mode already set wins over the one in the message.
      auto mode = quiet_mode();
      if (!mode) mode = message.quiet;
      if (mode) log_line("supervisor: quiet relaunch (" + *mode + "); no hold window");
      break;
    }
    case Kind::kFocused:
      break;
    case Kind::kSign:
      handle_sign(run, message, from);
      break;
  }
}

// When the latest connection closes, the highest id still open becomes the latest: with 1, 2 and 3
// open and 3 closing, writes go to 2. With none left, write_latest returns false.
void handle_closed(Run& run, std::uint64_t id) {
  run.registry.connections.erase(id);
  if (run.registry.latest == id) {
    run.registry.latest.reset();
    for (const auto& [other, connection] : run.registry.connections) {
      if (!run.registry.latest || other > *run.registry.latest) run.registry.latest = other;
    }
  }
}

void handle_event(Run& run, const ChannelEvent& event) {
  if (event.kind == ChannelEvent::kLine) {
    handle_line(run, event.connection, event.text);
  } else {
    handle_closed(run, event.connection);
  }
}

// The end of the engine can be seen before the lines it wrote just before
// (an announced exit code above all) have come through its readers. Those
// are still handled: what is queued at once, and what the open connections
// deliver until they close, for at most `limit_ms`.
void handle_last_lines(Run& run, std::uint64_t limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // With no open connection nothing more can arrive, so only what is already queued is taken.
    // Otherwise the time left is the wait, held at zero once the limit has passed.
    const auto wait = run.registry.connections.empty() ? std::chrono::milliseconds(0)
                                                       : std::max(left, std::chrono::milliseconds(0));
    auto event = run.lines->receive_for(wait);
    if (!event) return;
    handle_event(run, *event);
  }
}

void take_accepted(Run& run) {
  const ProcessTest in_group = [&run](std::uint32_t pid) { return is_in_group(run.child, pid); };
  // Takes all connections that wait, not just one. Those from outside the engine's job are not
  // given a reader. The first connection of a run is opened elsewhere and not counted here, so a
  // count of 1 means a second connection.
  while (auto connection = run.accepted->try_receive()) {
    if (!admit_connection(**connection, in_group)) continue;
    ++run.reconnections;
    const auto pid = pipe_client_pid(**connection).value_or(0);
    const auto id = spawn_connection_reader(run.threads, *run.lines_in, *connection, run.registry, run.next_id);
    log_host_connected(run.reconnections, pid, id);
  }
}

// Decides what to do with an engine that has not reported ready in time. The tree is suspended
// first, so it does not move on while the status file is read and weighed; the outcomes that keep
// the engine must resume it, and the failing one ends it as it stands.
void ready_deadline_decision(Run& run, double now) {
  const bool frozen = suspend_group(run.child);
  const auto status = read_status_file(run.status_path, run.generation,
                                       [&run](std::uint32_t pid) { return is_in_group(run.child, pid); });
  const std::string status_phase = status ? status->phase : std::string();
  const bool turn_running = status && status->turn_running;
  log_line("supervisor: no ready over the channel within " +
           std::to_string(whole_seconds(run.ready_deadline - run.spawn_time)) + "s; tree " +
           (frozen ? "frozen" : "not fully frozen") + "; channel: " +
           (run.channel_phase.empty() ? std::string("silent") : run.channel_phase) + " (" +
           std::to_string(run.reconnections) + " reconnection(s)); status file: " +
           (status_phase.empty() ? std::string("none") : status_phase));
  // Disarmed before the choice, so the deadline does not fire again on the next turn; only the
  // grace case arms it anew.
  run.ready_armed = false;
  switch (decide_ready_deadline({run.channel_phase, status_phase, turn_running, run.grace_used})) {
    case ReadyDeadlineAction::kMarkReady:
      resume_suspended(run.child);
      mark_ready(run, "status file at the ready timeout");
      break;
    case ReadyDeadlineAction::kIsUp:
      resume_suspended(run.child);
      log_line(std::string("supervisor: Pelora is up (") +
               (turn_running ? "a turn is running" : "window painted") +
               "); it keeps running, and becomes known-good only once it reports ready");
      break;
    case ReadyDeadlineAction::kGrace:
      resume_suspended(run.child);
      log_line("supervisor: Pelora's host is connected; waiting one more " +
               std::to_string(whole_seconds(run.state.options.ready_timeout)) + "s");
      // The grace counts from now, not from the old deadline. With a timeout of 60 and a spawn at
      // 5, the first deadline is 65; if it is noticed at 65.2, the next is 125.2.
      run.ready_deadline = now + run.state.options.ready_timeout;
      run.ready_armed = true;
      run.grace_used = true;
      break;
    case ReadyDeadlineAction::kFail:
      record_failure(run,
                     "Orbel didn't finish starting within " +
                         std::to_string(whole_seconds(now - run.spawn_time)) + " seconds.",
                     "timeout", "no ready by the timeout");
      break;
  }
}

// A quit signal or the window's close asks the engine to quit, once.
void note_quit_asks(Run& run) {
  if (stop_requested() && !run.result.quit_asked) {
    run.result.quit_asked = true;
    log_line("supervisor: a quit signal asks Pelora to quit");
  }
  // The exchange stands first so the window's request is used up even when a quit was already
  // asked for; swapped, the flag would stay set for a later run.
  if (window_asks_quit_flag().exchange(false) && !run.result.quit_asked) {
    run.result.quit_asked = true;
    log_line("supervisor: the window asks Pelora to quit");
  }
}

// A second start's focus request goes to the engine; a link it carries only
// once the engine is ready and staying, else it waits for the next start.
void pass_pending_activation(Run& run) {
  // While links are not allowed, a focus request can still be taken and passed on.
  const bool allow_link = run.ready_time && !run.failure && !run.exit_announced && !run.quit_sent &&
                          !run.result.quit_asked;
  auto taken = take_pending_activation(allow_link);
  if (!taken) return;
  // The focus request is written whether or not a link came with it. If the write fails, only the
  // link is put back; a focus request alone is not tried again.
  const bool written = write_latest(run, focus_request_line(taken->token, taken->link));
  if (!taken->link) return;
  if (written) {
    log_line("supervisor: a pelora:// link goes to Pelora");
  } else {
    requeue_link(std::move(*taken->link));
  }
}

// A failed write is not treated apart: the quit counts as sent and its deadline runs, so an engine
// that cannot be reached is ended when the time is up.
void send_quit(Run& run, double now) {
  (void)write_latest(run, kQuitLine);
  run.quit_sent = true;
  run.quit_deadline = now + run.state.timings.quit_seconds;
  run.quit_armed = true;
}

// The status file is a second witness of the engine's phase: it can mark
// the engine ready, or fail a run that is not yet stable.
void read_status_when_due(Run& run, double now) {
  // Keeps the file from being read on each turn of the loop, which can come quickly while lines
  // arrive.
  if (now < run.next_status_read) return;
  run.next_status_read = now + run.state.timings.status_read_seconds;
  auto status = read_status_file(run.status_path, run.generation,
                                 [&run](std::uint32_t pid) { return is_in_group(run.child, pid); });
  if (!status) return;
  // Only a change is logged and passed to the launch record, or the same phase would be repeated
  // at each read.
  if (status->phase != run.status_phase) {
    log_line("supervisor: status file: " + status->phase + " (pid " + std::to_string(status->pid) + ")");
    run.status_phase = status->phase;
    set_launch_stage(run.launch, status->phase);
  }
  if (status->phase == "ready" && !run.ready_time && !run.failure && !run.exit_announced) {
    mark_ready(run, "status file");
  }
  // After ready, "failed" still counts until the stable deadline: ready at 10 with 30 stable
  // seconds means up to 40. Later the engine is left running.
  if (status->phase == "failed" && !run.failure && !run.exit_announced &&
      (!run.ready_time || (run.stable_deadline && now < *run.stable_deadline))) {
    record_failure(run, "Orbel's runtime failed before it was stable.", "reported-failure",
                   "the status file says failed");
  }
}

// Ready, a failure or an announced exit each make the deadline meaningless, even while it is still
// armed.
bool ready_deadline_passed(const Run& run, double now) {
  return run.ready_armed && now >= run.ready_deadline && !run.ready_time && !run.failure &&
         !run.exit_announced;
}

// Ready and still running after the stable time: this commit is known-good.
void mark_stable_when_due(Run& run, double now) {
  // The deadline exists only after ready, so a run that never became ready cannot become stable.
  // The check on stable_reached keeps the commit from being marked again on each later turn.
  if (!run.stable_deadline || run.failure || now < *run.stable_deadline || run.result.stable_reached ||
      run.exit_announced) {
    return;
  }
  run.result.stable_reached = true;
  mark_known_good({run.state.layout.root, run.state.options.stable_seconds, run.state.git_exe,
                   run.config.commit, run.config.tree_ref},
                  run.state.recovery);
}

void end_self_test_when_due(Run& run, double now) {
  if (!run.state.options.self_test || !run.self_test_deadline || now < *run.self_test_deadline ||
      run.quit_sent) {
    return;
  }
  // Cleared so the self-test asks just once; from here the ordinary quit deadline applies.
  run.self_test_deadline.reset();
  log_line("supervisor: self-test asks Pelora to quit");
  send_quit(run, now);
}

void end_if_quit_overdue(Run& run, double now) {
  // An engine that announced its exit did answer the quit, so the teardown deadline is left to
  // judge it.
  if (!run.quit_armed || now < run.quit_deadline || run.exit_announced) return;
  log_line("supervisor: Pelora did not quit in time; ending it");
  run.quit_armed = false;
  end_group(run.child, "did not quit in time", run.state.timings.contain);
}

void end_if_teardown_overdue(Run& run, double now) {
  if (!run.teardown_armed || now < run.teardown_deadline) return;
  log_line(
      "supervisor: Pelora's teardown is still running 10s after it announced its exit; "
      "ending it");
  run.teardown_armed = false;
  close_gracefully(run.child, run.state.timings.contain);
  // Remembered for finish_engine_run, where tree_step takes it into account when choosing how to
  // treat the remaining processes.
  run.teardown_overran = true;
}

void periodic_checks(Run& run) {
  // All checks of a turn share one time, and their order matters. Quit requests are noted first,
  // so a pending link is not given to an engine about to quit. The status file is read before the
  // ready deadline is judged, so a ready found there saves the engine from that decision, and new
  // quits are sent before overdue ones are looked for.
  const double now = seconds_since_start();
  note_quit_asks(run);
  pass_pending_activation(run);
  if (run.result.quit_asked && !run.quit_sent) send_quit(run, now);
  read_status_when_due(run, now);
  if (ready_deadline_passed(run, now)) ready_deadline_decision(run, now);
  mark_stable_when_due(run, now);
  end_self_test_when_due(run, now);
  end_if_quit_overdue(run, now);
  end_if_teardown_overdue(run, now);
}

// Settles the result once the engine has ended and its last output and lines are in. It gathers
// what the run recorded, lets decide_run_end choose the outcome, then deals with the processes
// left in the tree, the channel, the status file and the hold.
void finish_engine_run(Run& run, std::int32_t exit_code) {
  RunResult& result = run.result;
  result.output_tail = run.tail->copy();
  result.ready = run.ready_time.has_value();
  result.seconds_since_ready = run.ready_time ? seconds_since_start() - *run.ready_time : 0;
  const std::string_view phase = furthest_phase(run.channel_phase, run.status_phase);
  // An engine that never reported a phase over either source still got as far as being spawned.
  result.phase = phase.empty() ? std::string("spawned") : std::string(phase);

  RunEndInputs in;
  in.failure_recorded = run.failure.has_value();
  in.failure_message = run.failure.value_or("");
  in.quit_asked = result.quit_asked;
  in.exit_announced = run.exit_announced;
  in.exit_expected = run.exit_expected;
  in.announced_code = run.announced_code;
  in.exit_code = exit_code;
  in.exit_text = result.exit;
  in.ready = result.ready;
  in.stable_reached = result.stable_reached;
  in.quit_sent = run.quit_sent;
  in.self_test = run.state.options.self_test;
  const RunEndDecision decision = decide_run_end(in);
  result.outcome = decision.outcome;
  // The decision replaces message and reason only where it gives one; otherwise what
  // record_failure stored stays.
  if (decision.message) result.message = *decision.message;
  if (decision.reason) result.reason = *decision.reason;

  const auto& contain = run.state.timings.contain;
  switch (tree_step(decision.tree, run.teardown_overran, run.quit_sent)) {
    case TreeStep::kEndBeforeRestart:
      end_group(run.child, kEndBeforeRestartReason, contain);
      break;
    case TreeStep::kEndDidNotQuit:
      end_group(run.child, kEndDidNotQuitReason, contain);
      break;
    case TreeStep::kResumeAndDisarm:
      resume_and_disarm(run.child);
      break;
    case TreeStep::kResumeForRelaunch:
      log_line(
          "supervisor: relaunching; what Pelora kept running (its runtime) stays for the next "
          "start");
      resume_suspended(run.child);
      break;
  }

  stop_channel(run.child.channel);
  std::error_code ignored;
  std::filesystem::remove(run.status_path, ignored);
  set_engine_running(false);
  if (!result.reason.empty()) set_launch_outcome(run.launch, result.reason);
  if (is_setup_step_open(kStartStep)) end_setup_step(kStartStep);

  if (run.hold) {
    // For a relaunch the hold stays open and is passed through the shared state to the next run,
    // which claims it in arm_run_clocks. Any other outcome has no next run to rely on, so the hold
    // is closed here.
    if (result.outcome == RunOutcome::kRelaunchAsked) {
      run.state.hold_handover = true;
      run.state.hold_pid = run.hold_pid;
    } else {
      close_update_hold(run);
    }
  }
}

// Collects what the engine's environment is built from: the launcher's own configuration, the
// state that lasts across runs, and the tree and programs of this run.
EngineEnvInput env_input(const SupervisorState& state, const RunConfig& config) {
  const auto& launcher = launcher_config();
  EngineEnvInput in;
  in.install_root = state.layout.root;
  in.private_data = state.layout.private_data != 0;
  in.source = state.options.source;
  in.run_id = state.run_id;
  in.git_exe = state.git_exe;
  in.tree_key = state.tree_key;
  in.backend_url = backend_url(state);
  in.tree_folder = config.tree_folder;
  in.tree_ref = config.tree_ref;
  in.bun_exe = config.bun_exe;
  in.release_base_url = launcher.release_base_url;
  in.version = launcher.version;
  in.published = launcher.published != 0;
  in.environment = state.engine_base_environment;
  return in;
}

}  // namespace

// A backend given as an option wins over the launcher's default.
std::string backend_url(const SupervisorState& state) {
  return state.options.backend ? *state.options.backend : launcher_config().default_backend_url;
}

void mark_engine_ready(double spawn_time, const std::string& counts_text, std::string_view source,
                       SupervisorState& state, bool install_step_open,
                       std::optional<double>& ready_time, std::optional<double>& stable_deadline,
                       std::optional<double>& self_test_deadline) {
  // Channel and status file can both report ready. The first one wins; a second call would push
  // the stable deadline back and count the start twice.
  if (ready_time) return;
  const double now = seconds_since_start();
  ready_time = now;
  stable_deadline = now + state.options.stable_seconds;
  log_line("supervisor: ready (" + std::string(source) + ") " + one_decimal(now - spawn_time) +
           "s after spawn");
  if (install_step_open) end_setup_step(kInstallStep, "done");
  record_start_ready(counts_text);
  // Quiet mode covers a start only up to ready; cleared here, it does not carry over to a later
  // one.
  set_quiet_mode(std::nullopt);
  if (state.trial_ready) state.trial_ready();
  show_running(state.ui_handle);
  if (state.options.self_test) {
    self_test_deadline =
        now + std::max(state.options.hold_seconds,
                       state.options.capture_dir ? kCaptureHoldSeconds : 0.0);
  }
}

namespace {

// The job the engine was spawned into; the channel admits only its members.
using EngineJobSlot = std::shared_ptr<JobHandle>;

// A fresh status file path for this spawn; nothing of an earlier run's file stays.
std::filesystem::path fresh_status_path(const Run& run, const std::filesystem::path& run_folder) {
  std::error_code ignored;
  std::filesystem::create_directories(run_folder, ignored);
  auto path = status_file_path(run_folder, run.state.run_id, run.generation);
  // The engine must not be judged by an old file under the same name. Errors are ignored here, as
  // a missing file is the usual case.
  std::filesystem::remove(path, ignored);
  return path;
}

// The socket exists before the environment is built, so the engine is
// told the path that was really bound (a long root moves it elsewhere).
Result<PipeSharedRef> bind_engine_pipe(const Run& run, const std::filesystem::path& run_folder,
                                       const EngineJobSlot& engine_job) {
  // The pipe is bound before the engine's job exists, so the member test looks through the shared
  // slot at the time of each call. Until spawn_engine has filled the slot, the test refuses each
  // process.
  return create_pipe_shared(pipe_place(run_folder, platform::current_pid(), run.generation,
                                       root_window_id(run.state.layout.root.string())),
                            [engine_job](std::uint32_t pid) {
                              const JobHandle job = *engine_job;
                              return job && job->contains(pid);
                            });
}

SpawnCommand engine_command(const Run& run, const std::filesystem::path& run_folder,
                            const Result<PipeSharedRef>& shared) {
  SpawnCommand command;
  command.program = run.config.engine_exe;
  command.working_folder = run.config.tree_folder;
  // When binding failed, the name is only a filler to complete the command: spawn_engine returns
  // the bind error before it starts anything.
  command.pipe_name = shared ? (*shared)->pipe_name
                             : (run_folder / pipe_file_name(platform::current_pid(), run.generation)).string();
  EngineEnvInput input = env_input(run.state, run.config);
  if (run.state.start_activation) {
    input.activation = run.state.start_activation->for_engine(platform::current_pid(), run.generation,
                                                               run.state.user_asked_for_start);
  }
  command.environment = build_engine_env(input, run.generation, run.status_path, command.pipe_name);
  return command;
}

// The oldest waiting link goes with this start.
std::optional<std::string> take_start_link(SupervisorState& state, SpawnCommand& command) {
  // The link is taken out of the waiting list here, so the caller must hand it to spawn_failed if
  // the engine never starts.
  if (state.links.empty()) return std::nullopt;
  std::string link = state.links.front();
  state.links.erase(state.links.begin());
  command.arguments.push_back(link);
  log_line("supervisor: a pelora:// link goes with this start");
  return link;
}

void begin_start_records(Run& run) {
  const auto& state = run.state;
  const auto& config = run.config;
  // The commit goes into the launch record only for an ordinary release: a source or backend
  // option, or a tree ref of "app", leaves it out.
  const bool plain_release = !state.options.source && !state.options.backend && config.tree_ref != "app";
  run.launch = begin_launch_record(plain_release ? std::optional<std::string>(config.commit) : std::nullopt,
                                   config.engine_version);
  // Read once before the spawn, since both mark_ready and spawn_failed need to know whether the
  // install step was open at that point.
  run.install_step_open = is_setup_step_open(kInstallStep);
  // With both cuts and the space between them, the text is at most 80 + 1 + 40 = 121 bytes.
  run.counts_text =
      cut(config.commit, kCountsCommitBytes) + " " + cut(config.engine_version, kCountsVersionBytes);
  record_step_phase("start");
  state.launcher_job->set_own_programs({state.layout.root, config.tree_folder},
                                       {config.engine_exe, config.bun_exe, platform::running_exe_path()});
}

// Spawns the engine into the launcher's job and ties the channel to it through three callbacks:
// open fills the job slot and offers the first connection, start runs the listener for later ones,
// and stop shuts the channel.
Result<EngineChild> spawn_engine(Run& run, const SpawnCommand& command, const Result<PipeSharedRef>& shared,
                                 const EngineJobSlot& engine_job, AcceptSender accept_sender) {
  if (!shared) return std::unexpected(shared.error());
  ChannelStarter starter;
  starter.open = [&](const std::string&, const JobHandle& job) -> Result<ChannelParts> {
    *engine_job = job;
    return ChannelParts{*shared, first_pipe_connection(*shared)};
  };
  starter.start = [sender = accept_sender, &run](const PipeSharedRef& s, std::uint32_t pid) {
    // The pid is stored before the listener thread starts, so that thread can rely on it from its
    // first step.
    s->engine_pid.store(pid);
    start_pipe_listener(run.threads, sender, s);
  };
  starter.stop = [](const PipeSharedRef& s) {
    // stop_channel works on a reference it may change, and the callback's argument is const, so it
    // gets a copy.
    PipeSharedRef holder = s;
    stop_channel(holder);
  };
  // Only the listener may hold a sender once this returns.
  return spawn_in_job(run.state.launcher_job, command, starter);
}

RunResult spawn_failed(Run& run, std::optional<std::string> link, const Error& error) {
  // A link that never reached an engine waits for the next start.
  if (link) run.state.links.insert(run.state.links.begin(), std::move(*link));
  // The loop never ran for this start, so finish_engine_run is not reached and the message, reason
  // and launch outcome are set here.
  run.result.message =
      "Orbel could not be started: " + error.text + " (" + run.config.engine_exe.string() + ")";
  run.result.reason = "spawn-failed";
  set_launch_outcome(run.launch, run.result.reason);
  if (!run.install_step_open) end_setup_step(kStartStep);
  return run.result;
}

void announce_spawned(Run& run) {
  const auto& config = run.config;
  set_launch_stage(run.launch, "spawned");
  set_engine_running(true);
  log_line("supervisor: spawned pelora-engine " + config.engine_version + " pid " +
           std::to_string(run.child.pid) + " for " + short_commit(config.commit) + " (" +
           config.tree_ref + "), gen " + std::to_string(run.generation));
  if (run.child.output && run.child.output->valid()) {
    run.output =
        start_engine_output_copy(run.state.layout.electron_log(), std::move(*run.child.output), run.tail);
    // The handle was moved into the copy; the reset keeps the emptied optional from looking like
    // an output that can still be read.
    run.child.output.reset();
  }
}

void open_channel_queues(Run& run, AcceptReceiver accept_receiver) {
  auto [line_sender, line_receiver] = make_queue<ChannelEvent>();
  run.lines_in.emplace(std::move(line_sender));
  run.lines.emplace(std::move(line_receiver));
  // The loop waits for a line and for the engine's end at once.
  if (auto has_lines = platform::WaitEvent::create()) run.lines->signal_values_with(std::move(*has_lines));
  run.accepted.emplace(std::move(accept_receiver));
  // The first connection was made with the spawn and does not pass through the accept queue, so it
  // gets its reader here.
  if (run.child.first_connection) {
    spawn_connection_reader(run.threads, *run.lines_in, run.child.first_connection, run.registry, run.next_id);
  }
}

// Sets the times the loop compares against, so it must run before the loop does; with the zero
// defaults the ready deadline would have passed at once.
void arm_run_clocks(Run& run) {
  auto& state = run.state;
  run.spawn_time = seconds_since_start();
  run.ready_deadline = run.spawn_time + state.options.ready_timeout;
  run.next_status_read = run.spawn_time + state.timings.status_read_seconds;
  // The exchange takes the hold over from the run before and clears the offer, so one hold never
  // belongs to two runs.
  run.hold = std::exchange(state.hold_handover, false);
  run.hold_pid = state.hold_pid;
}

// Each turn admits new connections, handles at most one line, runs the timed checks and then looks
// for the engine's end. Lines still queued when the end is seen are left to handle_last_lines.
ExitStatus supervise_until_engine_ends(Run& run) {
  std::optional<ExitStatus> ended;
  const platform::WaitEvent* has_lines = run.lines->values_event();
  while (!ended) {
    take_accepted(run);
    const std::chrono::milliseconds wait(run.state.timings.loop_wait_ms);
    // A line already queued is taken without waiting, so a burst of lines is not slowed by the
    // wait below.
    auto event = run.lines->try_receive();
    if (!event && has_lines && run.child.process.valid()) {
      // One wait for a line and for the engine's end, so the end is seen
      // the moment it comes.
      if (run.child.process.wait_ended_or(*has_lines, wait) == platform::EndWait::kEvent) {
        event = run.lines->try_receive();
      }
    } else if (!event) {
      // Here only a line wakes the loop early, so the engine's end may be noticed up to one loop
      // wait late.
      event = run.lines->receive_for(wait);
    }
    if (event) handle_event(run, *event);
    periodic_checks(run);
    ended = try_wait_engine(run.child);
  }
  return *ended;
}

// The order matters. The output copy catches up before the tail is taken, and the last lines are
// handled before the outcome is decided, because an announced exit code or failure among them
// changes it. The child and the connections are let go before the threads are joined.
RunResult close_run(Run& run, const ExitStatus& ended) {
  const auto& timings = run.state.timings;
  const auto code = static_cast<std::int32_t>(ended.as_code());
  run.result.exit = "exit " + std::to_string(code);
  log_line("supervisor: pelora-engine exited (" + run.result.exit + ")");
  // The engine's last lines of output are in the pipe by now; the tail is
  // taken once the copy has read them.
  run.output.catch_up(std::chrono::milliseconds(timings.output_catch_up_ms));
  handle_last_lines(run, timings.end_drain_ms);
  finish_engine_run(run, code);
  drop_engine_child(run.child);
  run.registry.connections.clear();
  run.threads.stop_and_join();
  return run.result;
}

}  // namespace

// One complete engine run. The new generation comes first, as the status file, the pipe and the
// environment all carry it. The pipe is bound before the command is built, and the command must
// exist before a waiting link can be added to its arguments. A failed spawn returns early with the
// link put back; otherwise the queues and clocks are set up before the loop starts.
RunResult run_engine_once(SupervisorState& state, const RunConfig& config) {
  Run run(state, config);
  run.generation = ++state.spawn_generation;
  const auto run_folder = state.layout.run_dir();
  run.status_path = fresh_status_path(run, run_folder);

  auto engine_job = std::make_shared<JobHandle>();
  const auto shared = bind_engine_pipe(run, run_folder, engine_job);
  SpawnCommand command = engine_command(run, run_folder, shared);
  std::optional<std::string> link = take_start_link(state, command);
  begin_start_records(run);

  auto [accept_sender, accept_receiver] = make_queue<PipeConnectionRef>();
  Result<EngineChild> spawned = spawn_engine(run, command, shared, engine_job, std::move(accept_sender));
  if (!spawned) return spawn_failed(run, std::move(link), spawned.error());
  run.child = std::move(*spawned);

  announce_spawned(run);
  open_channel_queues(run, std::move(accept_receiver));
  arm_run_clocks(run);
  const ExitStatus ended = supervise_until_engine_ends(run);
  return close_run(run, ended);
}

}  // namespace orbel
