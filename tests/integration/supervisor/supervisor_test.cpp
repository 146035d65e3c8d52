// Engine runs with the stand-in engine, a real socket, real processes and a
// real git checkout; every wait of the supervisor is shortened.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/files.hpp"
#include "core/options.hpp"
#include "core/pending_activation.hpp"
#include "core/quiet_mode.hpp"
#include "core/slots.hpp"
#include "core/slots_lock.hpp"
#include "core/text.hpp"
#include "integration/job/engine_fixture.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "supervise/recovery.hpp"
#include "supervise/engine_output.hpp"
#include "supervise/setup_counts.hpp"
#include "supervise/spawn.hpp"
#include "supervise/supervisor.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::read_text;
using testing::wait_until;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

class RecordingUi : public UiSink {
 public:
  void show_view(const ViewUpdate& update) override { views.push_back(update); }
  void show_launcher_window(bool) override { ++shows; }
  void hide_launcher_window() override { ++hides; }
  ChoiceAnswer ask_choice(const ChoiceQuestion&) override { return ChoiceAnswer::kQuit; }
  std::vector<ViewUpdate> views;
  int hides = 0;
  int shows = 0;
};

class SupervisorRun : public ::testing::Test {
 protected:
  // Flags, the stop request and the pending activations belong to the process, not to the fixture,
  // so what an earlier test left in them would otherwise steer this run.
  void SetUp() override {
    log_path = testing::test_log();
    root = temp / "root";
    counts = temp / "counts";
    fs::create_directories(counts);
    use_setup_counts_folder(counts);
    clear_stop_request_for_tests();
    set_quiet_mode(std::nullopt);
    fs::create_directories(root / "logs");
    fs::create_directories(root / "app");
    state.layout.root = root;
    state.run_id = "4242-1";
    state.options.ready_timeout = 10.0;
    state.options.stable_seconds = 60.0;
    state.timings.loop_wait_ms = 50;
    state.timings.status_read_seconds = 0.1;
    // Long enough for an engine that answers to do so on a loaded machine;
    // the tests of these deadlines shorten them.
    state.timings.quit_seconds = 3.0;
    state.timings.teardown_seconds = 3.0;
    state.timings.contain.grace_seconds = 0.3;
    state.timings.contain.close_grace_ms = 400;
    state.timings.contain.end_main_close_ms = 500;
    state.timings.contain.end_main_kill_ms = 2000;
    state.timings.contain.git_wait_seconds = 0.3;
    // A fixed base keeps the machine's own variables out of the engine, which the test of startup
    // ids relies on when it expects none.
    state.engine_base_environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    config.tree_folder = root / "app";
    config.tree_ref = "app";
    config.commit = kCommit;
    config.engine_version = "9.1.0";
    config.bun_exe = "/bin/true";
    window_asks_quit_flag().store(false);
    window_shown_flag().store(false);
    set_engine_running(false);
    while (take_pending_activation(true)) {
    }
    // Taken last: the log is shared between tests, and log() must show lines written from here on.
    log_start = read_text(log_path).size();
  }
  // Processes go first, then the output copies, while the temporary folder still stands; it is
  // removed later, with the fixture's members.
  void TearDown() override {
    while (take_pending_activation(true)) {
    }
    // What an assertion or a kept tree left running ends with the test.
    if (JobHandle job = state.launcher_job->job()) {
      for (const auto& member : job->members()) testing::ProcessGuard::other(member.pid);
    }
    // The output copies write into this test's folder.
    stop_engine_output_copies();
    clear_stop_request_for_tests();
  }

  // May be called repeatedly in one test: the script is installed anew while state carries over
  // from run to run, as the startup id test needs.
  RunResult run(const std::string& script) {
    config.engine_exe = testing::install_standin(root / "engine" / "pelora-engine", script);
    return run_engine_once(state, config);
  }
  std::string log() { return read_text(log_path).substr(log_start); }
  // Runs `action` on a thread of its own once the run has logged `text`.
  std::thread when_logged(std::string text, std::function<void()> action) {
    // The thread uses the fixture through this, so it has to be joined before the test ends. The
    // result of wait_until is not looked at: if the text does not come, the action still runs once
    // the wait gives up, so an engine held by wait-file is let go.
    return std::thread([this, text = std::move(text), action = std::move(action)] {
      wait_until([&] { return count_of(read_text(log_path).substr(log_start), text) > 0; });
      action();
    });
  }
  fs::path file(const std::string& name) { return root / name; }
  // Lets a script's "wait-file {go}" go on once the run has logged `text`.
  std::thread go_when_logged(std::string text) {
    return when_logged(std::move(text), [this] { testing::write_text(file("go"), ""); });
  }
  std::string wait_for_go() { return "wait-file " + file("go").string() + "\n"; }

  // A ready deadline the stand-in's first lines always beat, also on a
  // loaded machine under the sanitizers (its start has been seen to take 2 s
  // there).
  static constexpr double kShortReadyTimeout = 5.0;

  // Declared before state so that it is destroyed after it: members go in reverse order, and the
  // folder should outlast what still refers to it.
  testing::TempFolder temp{"supervisor"};
  fs::path log_path;
  std::size_t log_start = 0;
  fs::path root;
  fs::path counts;
  SupervisorState state;
  RunConfig config;
};

// --- Ready ------------------------------------------------------------------

TEST_F(SupervisorRun, ReadyOverTheChannelShowsTheRunningScreenAndHidesAShownWindow) {
  auto ui = std::make_shared<RecordingUi>();
  state.ui_handle.sink = ui;
  window_shown_flag().store(true);
  auto r = run("connect\nsend {\"op\":\"ready\"}\nsleep 300\nexit 0\n");
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
  EXPECT_EQ(r.exit, "exit 0");
  EXPECT_EQ(r.phase, "ready");
  EXPECT_EQ(count_of(log(), "supervisor: ready (channel) "), 1u) << log();
  ASSERT_EQ(ui->views.size(), 1u);
  EXPECT_EQ(ui->views[0].screen, kRunningScreen);
  EXPECT_EQ(ui->views[0].progress_from, 1.0);
  EXPECT_EQ(ui->hides, 1);
  EXPECT_FALSE(window_shown_flag().load());
  EXPECT_FALSE(engine_running());
  EXPECT_FALSE(read_file_bytes(root / "start-ready"))
      << "the counts live in the counts folder, not in this root";
  EXPECT_EQ(read_file_bytes(counts / "start-ready"), kCommit + " 9.1.0\n");
}

// SetUp left window_shown_flag false, so the same ready message must not call hide.
TEST_F(SupervisorRun, AWindowThatWasNotShownIsNotHidden) {
  auto ui = std::make_shared<RecordingUi>();
  state.ui_handle.sink = ui;
  auto r = run("connect\nsend {\"op\":\"ready\"}\nexit 0\n");
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(ui->hides, 0);
}

TEST_F(SupervisorRun, ReadyFromTheStatusFileWhileTheChannelIsSilent) {
  auto go = go_when_logged("supervisor: ready (status file) ");
  // The script has no connect, so the status file is the one source of ready. The engine stays
  // until that has been logged; if it left at once, its end could come before the next status
  // read.
  auto r = run("status {\"pid\":{pid},\"spawnGen\":{gen},\"phase\":\"ready\"}\n" + wait_for_go() + "exit 0\n");
  go.join();
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.phase, "ready");
  EXPECT_EQ(count_of(log(), "supervisor: status file: ready (pid "), 1u) << log();
  EXPECT_EQ(count_of(log(), "supervisor: ready (status file) "), 1u) << log();
  EXPECT_FALSE(fs::exists(root / "run" / "start-4242-1-1.json")) << "the status file is removed";
}

TEST_F(SupervisorRun, AtTheReadyDeadlineTheStatusFileCanStillSayReady) {
  state.options.ready_timeout = kShortReadyTimeout;
  state.timings.status_read_seconds = 100;  // only the deadline reads it
  auto go = go_when_logged("supervisor: ready (status file at the ready timeout) ");
  auto r = run("status {\"pid\":{pid},\"phase\":\"ready\"}\n" + wait_for_go() + "exit 0\n");
  go.join();
  EXPECT_TRUE(r.ready);
  // The 5s is kShortReadyTimeout as printed, so a change of that constant needs this text and the
  // one in the host-connected test changed too.
  EXPECT_EQ(count_of(log(), "supervisor: no ready over the channel within 5s; tree frozen; "
                            "channel: silent (0 reconnection(s)); status file: ready"),
            1u)
      << log();
  EXPECT_EQ(count_of(log(), "supervisor: ready (status file at the ready timeout) "), 1u) << log();
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
}

// The go file is written once the window counts as up, so ready is sent after the deadline: a
// painted window spares the run, and a late ready still counts.
TEST_F(SupervisorRun, APaintedWindowKeepsRunningPastTheDeadlineUntilItReportsReady) {
  state.options.ready_timeout = kShortReadyTimeout;
  auto go = go_when_logged("supervisor: Pelora is up (window painted)");
  auto r = run("connect\nsend {\"op\":\"startup\",\"phase\":\"window-painted\"}\n" + wait_for_go() +
               "send {\"op\":\"ready\"}\nsleep 200\nexit 0\n");
  go.join();
  EXPECT_EQ(count_of(log(), "supervisor: startup window-painted"), 1u) << log();
  EXPECT_EQ(count_of(log(), "supervisor: Pelora is up (window painted); it keeps running, and "
                            "becomes known-good only once it reports ready"),
            1u)
      << log();
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
}

// A running turn spares the engine at the deadline, as a painted window does, but it is not ready:
// r.ready stays false and the clean exit makes the outcome kEnded.
TEST_F(SupervisorRun, ATurnInTheStatusFileCountsAsUp) {
  state.options.ready_timeout = kShortReadyTimeout;
  state.timings.status_read_seconds = 100;
  auto go = go_when_logged("supervisor: Pelora is up (a turn is running)");
  auto r = run("status {\"pid\":{pid},\"turn\":true,\"turnAt\":\"{now}\"}\n" + wait_for_go() + "exit 0\n");
  go.join();
  EXPECT_EQ(count_of(log(), "supervisor: Pelora is up (a turn is running)"), 1u) << log();
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
}

// The first deadline at 5 s finds the host connected and grants another 5 s; the second ends the
// run. The channel state is logged at both, hence the count of 2, and the reported time is at
// least 10 s.
TEST_F(SupervisorRun, AConnectedHostGetsOneGraceThenTheRunFailsAndItsTreeIsEnded) {
  state.options.ready_timeout = kShortReadyTimeout;
  auto r = run("connect\nsend {\"op\":\"startup\",\"phase\":\"host-connected\"}\nhang\n");
  EXPECT_EQ(count_of(log(), "supervisor: Pelora's host is connected; waiting one more 5s"), 1u)
      << log();
  EXPECT_EQ(count_of(log(), "channel: host-connected (0 reconnection(s))"), 2u) << log();
  EXPECT_EQ(r.outcome, RunOutcome::kFailed);
  // The seconds counted from the spawn: two ready timeouts at least.
  const std::string before = "Orbel didn't finish starting within ";
  ASSERT_TRUE(r.message.starts_with(before)) << r.message;
  ASSERT_TRUE(r.message.ends_with(" seconds.")) << r.message;
  // stoi stops at the first character after the digits, so the word that follows them does no
  // harm. A lower bound is used because a loaded machine may take longer.
  EXPECT_GE(std::stoi(r.message.substr(before.size())), 2 * static_cast<int>(kShortReadyTimeout)) << r.message;
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_EQ(r.phase, "host-connected");
  EXPECT_NE(r.exit, "exit 0");
}

TEST_F(SupervisorRun, ASilentEngineFailsAtTheDeadlineWithItsTreeEnded) {
  state.options.ready_timeout = 0.4;
  // The engine and its child write their ids to the same pidfile, so the loop at the end covers
  // both: ending the engine alone would leave the child hanging.
  auto r = run(
      "pidfile " + file("pids").string() + "\nspawn self " +
      testing::install_standin(root / "kid" / "child", "pidfile " + file("pids").string() + "\nhang\n")
          .string() + ".script\nhang\n");
  EXPECT_TRUE(r.message.starts_with("Orbel didn't finish starting within ")) << r.message;
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_EQ(count_of(log(), "; tree frozen; channel: silent (0 reconnection(s)); status file: none"),
            1u)
      << log();
  for (const auto& p : testing::read_pidfile(file("pids"))) {
    EXPECT_TRUE(wait_until([&] { return !testing::running(p.pid); })) << p.pid;
  }
}

// --- Stable and the known-good mark -------------------------------------------

std::string git(const fs::path& cwd, std::vector<std::string> args) {
  // HOME points into the checkout and the identity comes from the environment, so the user's own
  // git settings play no part. The exit code is not reported: a command that cannot be run gives
  // an empty string, and one that fails gives whatever it printed.
  platform::ChildSpec spec;
  spec.argv = {"/usr/bin/git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"PATH=/usr/bin:/bin", "HOME=" + cwd.string(), "GIT_AUTHOR_NAME=t",
              "GIT_AUTHOR_EMAIL=t@example.invalid", "GIT_COMMITTER_NAME=t",
              "GIT_COMMITTER_EMAIL=t@example.invalid"};
  spec.cwd = cwd;
  auto r = platform::run_child(spec);
  return r ? std::string(trim_whitespace(r->out)) : std::string();
}

class StableRun : public SupervisorRun {
 protected:
  void SetUp() override {
    // Must run first: it sets root and the default commit and timings, which the lines below use
    // or replace.
    SupervisorRun::SetUp();
    const auto app = root / "app";
    git(app, {"init", "-q"});
    testing::write_text(app / "file", "x");
    git(app, {"add", "file"});
    git(app, {"commit", "-q", "-m", "one"});
    config.commit = git(app, {"rev-parse", "HEAD"});
    // The git helper does not report failure, so this is where a checkout that could not be made
    // stops the test.
    ASSERT_TRUE(is_commit_id(config.commit));
    state.git_exe = fs::path("/usr/bin/git");
    state.options.stable_seconds = 0.4;
  }
  // The engine stays 2 s after ready, well past the 0.4 s that make it stable here.
  static constexpr const char* kStableScript =
      "connect\nsend {\"op\":\"ready\"}\nsleep 2000\nexit 0\n";
};

TEST_F(StableRun, StableMarksSlotsTheGitRefAndClearsTheRecoveryRecord) {
  ASSERT_TRUE(set_active_slot(root, config.commit, "app"));
  Recovery before;
  // The record mixes this commit with another one, to show that just its own entries go: tried
  // keeps other with 1, fled loses both mentions of the commit and keeps other, and exit75_window
  // keeps its commit but loses its times.
  before.tried = {{config.commit, 2}, {"other", 1}};
  before.fled = {config.commit, "other", config.commit};
  before.exit75_window = {config.commit, {1, 2}};
  ASSERT_TRUE(save_recovery(state.recovery, before, root));

  auto r = run(kStableScript);
  EXPECT_TRUE(r.stable_reached);
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);

  auto slots = read_slots(root);
  ASSERT_TRUE(slots && *slots);
  EXPECT_EQ((*slots)->knownGood, config.commit);
  EXPECT_EQ((*slots)->knownGoodPath, "app");
  EXPECT_EQ(git(root / "app", {"rev-parse", "refs/pelora/known-good"}), config.commit);

  // A new cache, because state.recovery may still hold the record in memory and would not show
  // what reached the disk.
  RecoveryCache next_start;  // reads the file
  const Recovery after = load_recovery(next_start, root);
  EXPECT_EQ(after.tried, (std::map<std::string, std::uint32_t>{{"other", 1}}));
  EXPECT_EQ(after.fled, std::vector<std::string>{"other"});
  EXPECT_EQ(after.exit75_window.commit, config.commit);
  EXPECT_TRUE(after.exit75_window.times.empty());

  const std::string short_id = config.commit.substr(0, 12);
  // The seconds are printed whole, so the 0.4 s of this fixture appears as 0s.
  EXPECT_EQ(count_of(log(), "supervisor: 0s stable with ready; knownGood = " + short_id + " (app)"), 1u)
      << log();
  EXPECT_EQ(count_of(log(), "supervisor: refs/pelora/known-good = " + short_id), 1u) << log();
  EXPECT_EQ(count_of(log(), "recovery: " + short_id + " reached stable"), 1u) << log();
}

TEST_F(StableRun, ACommitNoLongerActiveWritesNothingButStillLogsStable) {
  const std::string other(40, 'c');
  ASSERT_TRUE(set_active_slot(root, other, "app"));
  const std::string slots_before = read_text(root / "slots.json");
  auto r = run(kStableScript);
  EXPECT_TRUE(r.stable_reached);
  EXPECT_EQ(read_text(root / "slots.json"), slots_before);
  EXPECT_EQ(count_of(log(), "s stable with ready; knownGood = " + config.commit.substr(0, 12)), 1u);
}

TEST_F(StableRun, AReleaseTreeMovesNoGitRef) {
  // Just the reference changes: tree_folder is still the git checkout, so a mark made by mistake
  // would show up there.
  config.tree_ref = "releases/" + config.commit;
  auto r = run(kStableScript);
  EXPECT_TRUE(r.stable_reached);
  EXPECT_EQ(git(root / "app", {"rev-parse", "-q", "--verify", "refs/pelora/known-good"}), "");
  EXPECT_EQ(count_of(log(), "refs/pelora/known-good ="), 0u);
}

// --- How a run ends -----------------------------------------------------------

TEST_F(SupervisorRun, EndsDecideTheOutcome) {
  struct Case {
    const char* name;
    std::string script;
    // 60 keeps stable out of reach of these short scripts; the one case with 0.2 is meant to get
    // there.
    double stable_seconds;
    RunOutcome outcome;
    std::string message;
    std::string reason;
  };
  const std::string ready = "connect\nsend {\"op\":\"ready\"}\n";
  // An announced code outweighs the process's own: announcing 75 and exiting 0 is a relaunch, and
  // announcing 2 and exiting 0 is a failure, though its message still quotes exit 0. Without an
  // announcement, an end by signal 9 reads as 128 + 9 = 137.
  const Case cases[] = {
      {"clean exit before ready", "exit 0\n", 60, RunOutcome::kEnded, "", ""},
      {"exit 1 before ready", "exit 1\n", 60, RunOutcome::kFailed,
       "Orbel stopped before it finished starting (exit 1).", "exit-1"},
      {"exit 1 after ready", ready + "sleep 100\nexit 1\n", 60, RunOutcome::kFailed,
       "Orbel stopped before it was stable (exit 1).", "exit-1"},
      // Reaching stable rewrites the recovery record; the engine ends only after that.
      {"exit 1 after stable", ready + "wait-file " + file("supervisor-recovery.json").string() + "\nexit 1\n", 0.2,
       RunOutcome::kStoppedAfterStable, "", "exit-1"},
      {"announced 75 then exit 0", "connect\nsend {\"op\":\"exiting\",\"code\":75}\nsleep 100\nexit 0\n",
       60, RunOutcome::kRelaunchAsked, "", "exit-other"},
      {"announced 2 overrides exit 0", "connect\nsend {\"op\":\"exiting\",\"code\":2}\nsleep 100\nexit 0\n",
       60, RunOutcome::kFailed, "Orbel stopped before it finished starting (exit 0).", "exit-other"},
      {"unexpected announced 0 before ready",
       "connect\nsend {\"op\":\"exiting\",\"code\":0}\nsleep 100\nexit 0\n", 60, RunOutcome::kEnded,
       "Orbel quit before it finished starting.", ""},
      {"a signal end", "kill-self 9\n", 60, RunOutcome::kFailed,
       "Orbel stopped before it finished starting (exit 137).", "exit-other"},
  };
  for (const auto& c : cases) {
    state.options.stable_seconds = c.stable_seconds;
    // One case waits for this file as its sign of stable; a file left by an earlier case would let
    // that engine go too soon.
    fs::remove(file("supervisor-recovery.json"));
    auto r = run(c.script);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
}

// The end can be seen before the last lines: an engine that announces its
// code and exits at once must still have its announcement count, every time.
TEST_F(SupervisorRun, LinesWrittenJustBeforeTheEndAreStillHandled) {
  // Whether the end or the last lines are seen first depends on timing, so a single pass would
  // prove little.
  for (int i = 0; i < 50; ++i) {
    auto r = run("connect\nsend {\"op\":\"startup\",\"phase\":\"a\"}\nsend {\"op\":\"prepared\"}\n"
                 "send {\"op\":\"exiting\",\"code\":75}\nexit 0\n");
    ASSERT_EQ(r.outcome, RunOutcome::kRelaunchAsked) << "run " << i << "\n" << log();
  }
}

TEST_F(SupervisorRun, Exit75KeepsTheTreeRunningWithTheJobArmed) {
  const auto kid = testing::install_standin(root / "kid" / "child",
                                           "pidfile " + file("kid.pids").string() + "\nhang\n");
  // The engine waits for the child's pidfile before it exits, so there is a running child to keep.
  auto r = run("spawn self " + kid.string() + ".script\nwait-file " + file("kid.pids").string() +
               "\nexit 75\n");
  EXPECT_EQ(r.outcome, RunOutcome::kRelaunchAsked);
  EXPECT_EQ(r.exit, "exit 75");
  EXPECT_EQ(count_of(log(), "supervisor: relaunching; what Pelora kept running (its runtime) stays "
                            "for the next start"),
            1u);
  auto kids = testing::read_pidfile(file("kid.pids"));
  ASSERT_EQ(kids.size(), 1u);
  // Taken before the checks, so the child that was kept alive on purpose ends with the test even
  // if one of them fails.
  const auto kept = testing::ProcessGuard::other(kids[0].pid);
  EXPECT_TRUE(testing::running(kids[0].pid));
  EXPECT_TRUE(state.launcher_job->armed());
}

TEST_F(SupervisorRun, ACleanEndResumesAndDisarms) {
  auto r = run("connect\nsend {\"op\":\"ready\"}\nexit 0\n");
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
  EXPECT_FALSE(state.launcher_job->armed());
}

// --- Quit -------------------------------------------------------------------

TEST_F(SupervisorRun, TheWindowAsksOnceAndAnyEndAfterItIsOrdinary) {
  const auto got = file("received");
  // Asked once the host is there: a quit asked before it connects counts as
  // sent all the same and only the quit deadline ends the engine.
  auto window = when_logged("supervisor: startup host-connected",
                            [] { window_asks_quit_flag().store(true); });
  // A nonzero exit before ready is otherwise a failure, as the table of ends shows; after the quit
  // line, exit 3 is an ordinary end.
  auto r = run("connect\nrecord " + got.string() +
               "\nsend {\"op\":\"startup\",\"phase\":\"host-connected\"}\non-quit exit 3\nwait-quit\n");
  window.join();
  EXPECT_TRUE(r.quit_asked);
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
  EXPECT_EQ(r.exit, "exit 3");
  EXPECT_EQ(read_text(got), "{\"op\":\"quit\"}\n");
  EXPECT_EQ(count_of(log(), "supervisor: the window asks Pelora to quit"), 1u);
}

// Being ended by force does not make the run a failure: the quit was asked for, so the outcome is
// kEnded once 0.6 s have passed without an answer.
TEST_F(SupervisorRun, AnEngineThatIgnoresTheQuitIsEndedAfterTheQuitDeadline) {
  state.timings.quit_seconds = 0.6;
  window_asks_quit_flag().store(true);
  auto r = run("connect\non-quit ignore\nwait-quit\nhang\n");
  EXPECT_EQ(count_of(log(), "supervisor: Pelora did not quit in time; ending it"), 1u) << log();
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
}

TEST_F(SupervisorRun, AnOverrunTeardownIsClosedGracefullyThenTerminated) {
  state.timings.teardown_seconds = 0.6;
  // ignore-term makes the engine survive the polite close, so the run has to go on to the forced
  // end.
  auto r = run(
      "ignore-term\nconnect\nsend {\"op\":\"exiting\",\"code\":0,\"expected\":true}\nhang\n");
  EXPECT_EQ(count_of(log(), "supervisor: Pelora's teardown is still running 10s after it announced "
                            "its exit; ending it"),
            1u)
      << log();
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
  // The grace waiter's forced end is a kill here: signal 9 counts as code 137.
  EXPECT_EQ(r.exit, "exit 137");
}

// --- Failures reported during the run ---------------------------------------------

// The cause is the engine's reason; one that names nothing reads as unknown.
TEST_F(SupervisorRun, FailedOverTheChannelBeforeStableEndsTheTree) {
  const struct {
    std::string line;
    std::string cause;
  } cases[] = {
      {R"({"op":"failed","reason":"no disk"})", "no disk"},
      {R"({"op":"failed","reason":""})", "unknown"},
      {R"({"op":"failed"})", "unknown"},
  };
  for (const auto& c : cases) {
    // Two of the cases log the same unknown cause, so the count looks at what this pass added and
    // not at the whole test's log.
    const std::size_t before = log().size();
    auto r = run("connect\nsend " + c.line + "\nhang\n");
    EXPECT_EQ(r.outcome, RunOutcome::kFailed) << c.line;
    EXPECT_EQ(r.message, "Orbel reported a problem: " + c.cause) << c.line;
    EXPECT_EQ(r.reason, "reported-failure") << c.line;
    EXPECT_EQ(count_of(log().substr(before), "supervisor: Pelora reported failure: " + c.cause + "\n"), 1u)
        << log().substr(before);
  }
}

TEST_F(SupervisorRun, FailedAfterStableIsOnlyLogged) {
  state.options.stable_seconds = 0.2;
  // The failure is sent 1.5 s after ready, past the 0.2 s to stable, so the engine is left to end
  // by itself and the clean exit decides.
  auto r = run("connect\nsend {\"op\":\"ready\"}\nsleep 1500\nsend {\"op\":\"failed\"}\nsleep 300\nexit 0\n");
  EXPECT_EQ(count_of(log(), "supervisor: Pelora reported failure: unknown"), 1u) << log();
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
  EXPECT_EQ(r.message, "");
}

// With no connection made, the word comes from the status file alone, and the message speaks of
// the runtime instead of quoting a reason.
TEST_F(SupervisorRun, AStatusFileSayingFailedBeforeStableEndsTheTree) {
  auto r = run("status {\"pid\":{pid},\"phase\":\"failed\"}\nhang\n");
  EXPECT_EQ(r.outcome, RunOutcome::kFailed);
  EXPECT_EQ(r.message, "Orbel's runtime failed before it was stable.");
  EXPECT_EQ(r.reason, "reported-failure");
}

// --- Second starts --------------------------------------------------------------

TEST_F(SupervisorRun, LinksAndActivationsReachTheEngineOnlyAfterReady) {
  // Queued before the engine exists, so the link has to wait through the start and the 400 ms
  // before ready.
  on_focus_request(false, std::nullopt, {"pelora://one"}, {});
  const auto got = file("received");
  // The second start comes once the link is through, so the two arrive as
  // two lines rather than one line carrying both.
  auto second_start = when_logged("supervisor: a pelora:// link goes to Pelora",
                                  [] { on_focus_request(true, std::string("tok"), {}, {}); });
  auto r = run("connect\nrecord " + got.string() +
               "\nsleep 400\nsend {\"op\":\"ready\"}\nread 2\nexit 0\n");
  second_start.join();
  EXPECT_TRUE(r.ready);
  const std::string lines = read_text(got);
  EXPECT_EQ(count_of(lines, "{\"op\":\"focus\",\"url\":\"pelora://one\"}\n"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "{\"op\":\"focus\",\"token\":\"tok\"}\n"), 1u) << lines;
  EXPECT_EQ(count_of(log(), "supervisor: a pelora:// link goes to Pelora"), 1u);
}

TEST_F(SupervisorRun, ALinkThatFindsNoConnectionIsRequeuedAndAnActivationDropped) {
  set_engine_running(true);
  on_focus_request(true, std::nullopt, {"pelora://two"}, {});
  // The engine reports ready through the status file without connecting, so the request cannot be
  // delivered: the link goes back into the queue and the activation does not.
  auto r = run("status {\"pid\":{pid},\"phase\":\"ready\"}\nsleep 1500\nexit 0\n");
  EXPECT_TRUE(r.ready);
  auto left = take_pending_activation(true);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->token, "") << "the activation was dropped, not kept";
  EXPECT_EQ(left->link, "pelora://two");
  EXPECT_FALSE(take_pending_activation(true));
}

TEST_F(SupervisorRun, TheFirstPendingLinkGoesOnTheCommandLine) {
  state.links = {"pelora://first", "pelora://second"};
  auto r = run("report " + file("report.json").string() + "\nexit 0\n");
  auto report = parse_json(read_text(file("report.json")));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["argv"].size(), 2u);
  EXPECT_EQ((*report)["argv"][1], "pelora://first");
  EXPECT_EQ(state.links, std::vector<std::string>{"pelora://second"});
  EXPECT_EQ(count_of(log(), "supervisor: a pelora:// link goes with this start"), 1u);
}

// A start's startup id and token reach one engine only, as the engine
// reports its environment: a relaunch of the launcher's own accord gets
// neither, and a later start a user asked for gets an id of the launcher's
// own, never the used one.
TEST_F(SupervisorRun, AStartsIdAndTokenReachOneEngineOnly) {
  // Held in state across the three runs, so the second and third show that the first used it up.
  state.start_activation =
      std::make_shared<StartActivation>(platform::ActivationContext{"desk-2-host-Orbel-0_TIME50", "tok"});
  struct Spawn {
    bool asked;
    std::string id;  // "own": the launcher's own for this spawn
    std::string token;
  };
  // In order: a start the user asked for gets the id and token handed over, a start nobody asked
  // for gets neither, and the next one asked for gets a new id but no token.
  const Spawn spawns[] = {{true, "desk-2-host-Orbel-0_TIME50", "tok"}, {false, "", ""}, {true, "own", ""}};
  for (const Spawn& spawn : spawns) {
    SCOPED_TRACE(spawn.id);
    state.user_asked_for_start = spawn.asked;
    fs::remove(file("report.json"));
    run("report " + file("report.json").string() + "\nexit 0\n");
    auto report = parse_json(read_text(file("report.json")));
    ASSERT_TRUE(report);
    std::map<std::string, std::string> env;
    for (const auto& entry : (*report)["env"]) {
      const std::string text = entry.get<std::string>();
      env[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
    }
    // Built from this process's id and the generation the engine itself was given: process 4242
    // and generation 3 would make orbel-4242-3_TIME50.
    const std::string own =
        "orbel-" + std::to_string(platform::current_pid()) + "-" + env["PELORA_LAUNCHER_SPAWN_GEN"] + "_TIME50";
    const std::string id = spawn.id == "own" ? own : spawn.id;
    // A variable that is absent and one that is empty both count as no id here.
    EXPECT_EQ(env.contains("DESKTOP_STARTUP_ID") ? env["DESKTOP_STARTUP_ID"] : "", id);
    EXPECT_EQ(env.contains("XDG_ACTIVATION_TOKEN") ? env["XDG_ACTIVATION_TOKEN"] : "", spawn.token);
  }
}

TEST_F(SupervisorRun, AFailedSpawnKeepsItsLinkForTheNextStart) {
  state.links = {"pelora://first"};
  config.engine_exe = root / "no-such-engine";
  auto r = run_engine_once(state, config);
  EXPECT_EQ(r.outcome, RunOutcome::kFailed);
  EXPECT_EQ(r.reason, "spawn-failed");
  EXPECT_EQ(r.phase, "spawned");
  EXPECT_TRUE(r.message.starts_with("Orbel could not be started: ")) << r.message;
  EXPECT_TRUE(r.message.ends_with("(" + config.engine_exe.string() + ")")) << r.message;
  // The link is taken off the list by a start that works; after a failed one it must still be
  // there.
  EXPECT_EQ(state.links, std::vector<std::string>{"pelora://first"});
  EXPECT_FALSE(engine_running());
}

// --- Messages -----------------------------------------------------------------

TEST_F(SupervisorRun, SigningIsRefusedAndOddLinesChangeNothing) {
  const auto got = file("received");
  // Bytes 199 and 200 form one character, so the logged cut stops before it.
  const std::string long_line = "{\"x\":\"" + std::string(193, 'a') + "\xc3\xa9" + "\"}";
  auto r = run("connect\nrecord " + got.string() +
               "\nsend {\"op\":\"sign\",\"id\":7}\nread 1\nsend {\"op\":\"sign-commit\"}\nread 1\n"
               "send not json\nsend [1]\nsend {\"op\":\"dance\"}\nsend " + long_line +
               "\nsend {\"op\":\"prepared\",\"head\":\"abcdefabcdef0123\"}\n"
               "send {\"op\":\"prepared\",\"head\":\"\"}\nsend {\"op\":\"hold\",\"quiet\":\"\"}\n"
               "send {\"op\":\"startup\",\"phase\":\"host-connected\"}\n"
               "send {\"op\":\"startup\",\"phase\":\"host-connected\"}\n"
               "send {\"op\":\"ready\"}\nsend {\"op\":\"exiting\",\"code\":4294967371}\n"
               "send {\"op\":\"ready\"}\nsleep 200\nexit 0\n");
  EXPECT_EQ(read_text(got),
            "{\"error\":\"This install has no checkout to sign in.\",\"id\":7,\"ok\":false,\"op\":\"sign-result\"}\n"
            "{\"error\":\"This install has no checkout to sign in.\",\"id\":null,\"ok\":false,\"op\":\"sign-result\"}\n");
  const std::string l = log();
  EXPECT_EQ(count_of(l, "signing: refused: This install has no checkout to sign in."), 2u);
  EXPECT_EQ(count_of(l, "channel: ignored malformed line not json"), 1u) << l;
  // [1] parses as JSON but is no object with an op, so it is logged as an ignored message and not
  // as a malformed line.
  EXPECT_EQ(count_of(l, "supervisor: ignored message [1]"), 1u);
  EXPECT_EQ(count_of(l, "supervisor: ignored message {\"op\":\"dance\"}"), 1u);
  // The opening {"x":" is 6 bytes and the 193 letters bring it to 199, so the two-byte character
  // sits at offsets 199 and 200, and a cut at 200 would split it.
  EXPECT_EQ(count_of(l, "supervisor: ignored message {\"x\":\"" + std::string(193, 'a') + "\n"), 1u) << l;
  // The head is shortened to 12 characters: abcdefabcdef0123 becomes abcdefabcdef, and an empty
  // head is shown as a dash.
  EXPECT_EQ(count_of(l, "supervisor: Pelora prepared abcdefabcdef\n"), 1u);
  EXPECT_EQ(count_of(l, "supervisor: Pelora prepared -\n"), 1u) << l;
  EXPECT_EQ(count_of(l, "quiet relaunch"), 0u) << l;
  EXPECT_EQ(count_of(l, "supervisor: startup host-connected"), 1u);
  // 4294967371 is 2 to the power 32 plus 75, so the code kept in 32 bits is 75, which then makes
  // the outcome kRelaunchAsked although the process exits with 0.
  EXPECT_EQ(count_of(l, "supervisor: pelora-engine is exiting with 75"), 1u);
  EXPECT_EQ(count_of(l, "supervisor: ready after this run was ended; ignored"), 1u);
  EXPECT_EQ(r.outcome, RunOutcome::kRelaunchAsked);
}

// --- The engine's output --------------------------------------------------------

// An engine that ends right after its last lines of standard error: they are
// in the result every time, also while a child of the engine keeps the
// output pipe open, so its end never comes.
TEST_F(SupervisorRun, TheLastLinesOfStandardErrorAreInTheResultEveryTime) {
  const auto kid = testing::install_standin(root / "kid" / "child",
                                           "pidfile " + file("kid.pids").string() + "\nhang\n");
  struct Case {
    const char* name;
    std::string start;
  };
  const Case cases[] = {
      {"the output ends with the engine", ""},
      {"a child keeps the output open",
       "spawn self " + kid.string() + ".script\nwait-file " + file("kid.pids").string() + "\n"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      // Otherwise wait-file would be satisfied by the previous pass's file before the new child is
      // running.
      std::filesystem::remove(file("kid.pids"));
      const std::string last = "run " + std::to_string(i) + " failed: no disk";
      auto r = run(c.start + "say starting\nsay-err " + last + "\nsay-err bye\nexit 3\n");
      // Three lines are written, and this check must come first since the next line indexes from
      // the end.
      ASSERT_GE(r.output_tail.size(), 3u) << c.name << ", run " << i;
      EXPECT_EQ(r.output_tail[r.output_tail.size() - 2], last) << c.name << ", run " << i;
      EXPECT_EQ(r.output_tail.back(), "bye") << c.name << ", run " << i;
      EXPECT_EQ(r.exit, "exit 3");
    }
  }
}

TEST_F(SupervisorRun, OutputGoesToElectronLogAndTheLastFortyLinesToTheResult) {
  testing::write_text(root / "logs" / "electron.log", "earlier run\n");
  std::string script;
  for (int i = 1; i <= 45; ++i) script += "say line " + std::to_string(i) + " \n";
  script += "say-err to stderr\nexit 0\n";
  auto r = run(script);
  // The copy into the file may lag behind the end of the run, so it is waited for.
  ASSERT_TRUE(wait_until([&] {
    return count_of(read_text(root / "logs" / "electron.log"), "to stderr\n") == 1;
  }));
  const std::string copied = read_text(root / "logs" / "electron.log");
  EXPECT_TRUE(copied.starts_with("earlier run\n\n===== launch ")) << copied;
  EXPECT_EQ(count_of(copied, "line 45 \n"), 1u);
  ASSERT_EQ(r.output_tail.size(), 40u);
  EXPECT_EQ(r.output_tail.front(), "line 7");
  EXPECT_EQ(r.output_tail.back(), "to stderr");
}

TEST_F(SupervisorRun, AQuitSignalSendsTheQuitLineOnce) {
  const auto got = file("received");
  // request_stop takes the place of a real signal; TearDown clears it, as the request belongs to
  // the process.
  auto signal = when_logged("supervisor: startup host-connected", [] { request_stop(); });
  auto r = run("connect\nrecord " + got.string() +
               "\nsend {\"op\":\"startup\",\"phase\":\"host-connected\"}\n"
               "on-quit announce 0\nwait-quit\nsleep 100\nexit 0\n");
  signal.join();
  EXPECT_TRUE(r.quit_asked);
  EXPECT_EQ(r.outcome, RunOutcome::kEnded);
  EXPECT_EQ(read_text(got), "{\"op\":\"quit\"}\n");
  EXPECT_EQ(count_of(log(), "supervisor: a quit signal asks Pelora to quit"), 1u);
}

}  // namespace
}  // namespace orbel
