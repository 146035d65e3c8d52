// The start flow with fake install steps and fake engine runs: outcomes,
// relaunches and their storm, failures before the engine, the recovery
// decision and the questions, in a temporary install root.

#include "supervise/start_flow.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "core/options.hpp"
#include "integration/job/engine_fixture.hpp"
#include "supervise/recovery.hpp"
#include "supervise/recovery_decision.hpp"
#include "supervise/setup_counts.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::read_text;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
// The first 12 characters of kCommit, the form in which the expected log lines name a commit.
const std::string kShort = "0123456789ab";

// A window that answers every question from a script and records it.
class ScriptedUi : public UiSink {
 public:
  void show_view(const ViewUpdate&) override {}
  void show_launcher_window(bool) override {}
  void hide_launcher_window() override {}
  // The question is recorded before the script is looked at, so one without a prepared answer is
  // counted too. An empty script answers kQuit, which ends a flow that asks more often than
  // planned.
  ChoiceAnswer ask_choice(const ChoiceQuestion& question) override {
    questions.push_back(question);
    if (answers.empty()) return ChoiceAnswer::kQuit;
    const ChoiceAnswer next = answers.front();
    answers.pop_front();
    return next;
  }
  std::deque<ChoiceAnswer> answers;
  std::vector<ChoiceQuestion> questions;
};

// Fills in what the flow reads from a run of this kind. `ready` and `stable_reached` are not set
// here; tests that depend on them set them on the result.
RunResult outcome(RunOutcome kind, std::string message = {}) {
  RunResult r;
  r.outcome = kind;
  r.message = std::move(message);
  r.exit = kind == RunOutcome::kRelaunchAsked ? "exit 75" : "exit 0";
  r.reason = kind == RunOutcome::kFailed ? "exit-code" : "";
  return r;
}

// Every step of the flow is replaced by a lambda that reads its script from this fixture and
// records its call here. A test sets errors, runs and answers, calls run_start_flow, then checks
// the records. The members are public because a table in one test changes them through a StartFlow
// reference, which protected members would not allow.
class StartFlow : public ::testing::Test {
 public:
  void SetUp() override {
    log_path = testing::test_log();
    use_setup_counts_folder(folder.path() / "counts");
    state.layout.root = folder.path() / "root";
    fs::create_directories(state.layout.root / "app");
    slots.mode = "slot";
    slots.active = kCommit;
    // Relative to the install root: the run configuration is expected to name root / "app".
    slots.activePath = "app";

    // Counted before it can fail, so `installs` includes failed attempts. Each queued error fails
    // one call; after that the current `slots` are returned, so a test may change them between two
    // runs.
    steps.ensure_installed = [this](SupervisorState&) -> Result<Slots> {
      ++installs;
      if (!install_errors.empty()) {
        std::string text = install_errors.front();
        install_errors.pop_front();
        return fail(text);
      }
      return slots;
    };
    // Answers in place of a look at the disk, which lets the app folder stay empty.
    steps.is_app_tree = [this](const fs::path&) { return startable; };
    // Like the steps below, this notes its call in `calls`, so tests can compare the order. Its
    // error is not used up as an install error is: it fails each call until the test clears it, so
    // a retry fails in the same way.
    steps.apply_prebuilt_links = [this](SupervisorState&, const fs::path& tree) -> Result<void> {
      calls.push_back("links " + tree.filename().string());
      if (links_error) return fail(*links_error);
      return {};
    };
    steps.ensure_bun = [this](SupervisorState&, const fs::path&) -> Result<fs::path> {
      calls.push_back("bun");
      if (bun_error) return fail(*bun_error);
      return fs::path("/bun");
    };
    steps.prepare_packages = [this](SupervisorState&, const fs::path&, const fs::path& bun) -> Result<void> {
      calls.push_back("packages " + bun.string());
      if (packages_error) return fail(*packages_error);
      return {};
    };
    steps.ensure_engine = [this](SupervisorState&, const fs::path&) -> Result<EngineRuntime> {
      calls.push_back("engine");
      if (engine_error) return fail(*engine_error);
      return EngineRuntime{"/engine", "9.1.0"};
    };
    steps.clear_bun_lock_hash = [this](SupervisorState&) { ++lock_hash_cleared; };
    // The user's flag is copied at the moment of the start, since the flow changes it between
    // starts. With no scripted run left the engine ends normally, so a test need not script the
    // last run, and extra starts can't loop forever.
    steps.run_engine = [this](SupervisorState& running, const RunConfig& config) {
      configs.push_back(config);
      asked_by_user.push_back(running.user_asked_for_start);
      if (runs.empty()) return outcome(RunOutcome::kEnded);
      RunResult next = runs.front();
      runs.pop_front();
      return next;
    };
    // No git counts as running, whatever runs on the test machine.
    steps.git_locks.running_git = [](const fs::path&) { return std::nullopt; };
    // Throwing leaves run_start_flow at once, so a test can see that the trial exit was taken and
    // nothing after it runs.
    steps.trial_exit = [](const std::string&) { throw std::runtime_error("trial exit"); };
    log_start = read_text(log_path).size();
  }
  std::string log() { return read_text(log_path).substr(log_start); }
  // Without this call the flow has no window to ask in. Each call brings a new window with no
  // answers and no recorded questions, so answers must be set afterwards.
  void with_window() {
    ui = std::make_shared<ScriptedUi>();
    state.ui_handle.sink = ui;
  }

  testing::TempFolder folder{"start-flow"};
  fs::path log_path;
  std::size_t log_start = 0;
  SupervisorState state;
  Slots slots;
  StartFlowSteps steps;
  std::shared_ptr<ScriptedUi> ui;

  int installs = 0;
  int lock_hash_cleared = 0;
  bool startable = true;
  std::deque<std::string> install_errors;
  std::optional<std::string> links_error, bun_error, packages_error, engine_error;
  std::deque<RunResult> runs;
  std::vector<RunConfig> configs;
  std::vector<bool> asked_by_user;  // per engine start
  std::vector<std::string> calls;
};

// --- Outcomes ---------------------------------------------------------------

TEST_F(StartFlow, EndedRunsGiveTheirExitCodeAndQuitLine) {
  struct Case {
    std::string message;
    bool self_test;
    bool ready;
    int code;
    std::string line;
  };
  // Only a self-test that ends before it is ready gives 1; the same early end in a normal start
  // gives 0. A message is added to the quit line in brackets.
  const Case cases[] = {
      {"", false, true, 0, "supervisor: Pelora quit\n"},
      {"", false, false, 0, "supervisor: Pelora quit\n"},
      {"Orbel quit before it finished starting.", false, false, 0,
       "supervisor: Pelora quit (Orbel quit before it finished starting.)\n"},
      {"", true, true, 0, "supervisor: Pelora quit\n"},
      {"", true, false, 1, "supervisor: Pelora quit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (c.self_test ? " self-test" : "") + (c.ready ? " ready" : ""));
    state.options.self_test = c.self_test;
    RunResult r = outcome(RunOutcome::kEnded, c.message);
    r.ready = c.ready;
    runs = {r};
    // Several cases expect the same line, so each one counts from its own start in the log.
    log_start = read_text(log_path).size();
    EXPECT_EQ(run_start_flow(state, steps), c.code);
    EXPECT_EQ(count_of(log(), c.line), 1u) << log();
  }
}

TEST_F(StartFlow, TheRunConfigNamesTheActiveTreeAndWhatTheStepsFound) {
  // No run is scripted, so the single engine start ends normally and leaves one configuration to
  // check.
  EXPECT_EQ(run_start_flow(state, steps), 0);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].tree_folder, state.layout.root / "app");
  EXPECT_EQ(configs[0].tree_ref, "app");
  EXPECT_EQ(configs[0].commit, kCommit);
  EXPECT_EQ(configs[0].engine_exe, "/engine");
  EXPECT_EQ(configs[0].engine_version, "9.1.0");
  EXPECT_EQ(configs[0].bun_exe, "/bun");
}

TEST_F(StartFlow, AReleaseTreeGetsItsLinksAndNoPackagesStepTheAppTreeTheOpposite) {
  EXPECT_EQ(run_start_flow(state, steps), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"bun", "packages /bun", "engine"}));

  calls.clear();
  // The active path decides which steps run: a path under releases/ gets its links and skips the
  // packages step, while "app" does the reverse.
  slots.activePath = "releases/" + kCommit;
  EXPECT_EQ(run_start_flow(state, steps), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"links " + kCommit, "bun", "engine"}));
  // `configs` still holds the first run's entry, so the last one belongs to the release tree.
  EXPECT_EQ(configs.back().tree_folder, state.layout.root / "releases" / kCommit);
}

TEST_F(StartFlow, AStableRunThatStopsIsStartedAgain) {
  RunResult stopped = outcome(RunOutcome::kStoppedAfterStable);
  // outcome() gives "exit 0" for this kind, so another text shows that the log line quotes the
  // run's own exit.
  stopped.exit = "exit 9";
  runs = {stopped, outcome(RunOutcome::kEnded)};
  EXPECT_EQ(run_start_flow(state, steps), 0);
  EXPECT_EQ(configs.size(), 2u);
  EXPECT_EQ(installs, 1) << "the loop goes on with the same slots record";
  EXPECT_EQ(count_of(log(), "supervisor: Pelora stopped after it was stable (exit 9); starting it again"), 1u);
}

// Only a start the user asked for may come forward on the desktop: the
// launcher's own start and one after an answer in a question, never a
// relaunch, a restart or a retry of the launcher's own accord.
TEST_F(StartFlow, OnlyTheFirstStartAndOneAfterAnAnswerAreAskedForByTheUser) {
  struct Case {
    std::string name;
    RunResult first;
    bool failed_before;  // a failure in an earlier launcher: the question comes at once
    std::vector<bool> asked;
  };
  // The last two rows have the same first result. Without an earlier failure it is retried
  // unasked, giving true then false; with one, the question comes and its answer makes the second
  // start the user's.
  const Case cases[] = {
      {"exit 75", outcome(RunOutcome::kRelaunchAsked), false, {true, false}},
      {"stopped after stable", outcome(RunOutcome::kStoppedAfterStable), false, {true, false}},
      {"a first failure retried", outcome(RunOutcome::kFailed, "boom"), false, {true, false}},
      {"started again from the question", outcome(RunOutcome::kFailed, "boom"), true, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is emptied and a new record saved, so failures counted in one case don't turn the
    // next case's first failure into a second.
    state.recovery = RecoveryCache{};
    Recovery earlier;
    if (c.failed_before) earlier.tried[kCommit] = 1;
    ASSERT_TRUE(save_recovery(state.recovery, earlier, state.layout.root));
    with_window();
    ui->answers = {ChoiceAnswer::kStart};
    // Set for each case as for a new launcher, because the flow lowers the flag for starts of its
    // own accord.
    state.user_asked_for_start = true;
    asked_by_user.clear();
    runs = {c.first, outcome(RunOutcome::kEnded)};
    EXPECT_EQ(run_start_flow(state, steps), 0);
    EXPECT_EQ(asked_by_user, c.asked);
  }
}

// --- Exit 75 ----------------------------------------------------------------

TEST_F(StartFlow, TheFourthRelaunchWithinAMinuteIsAStorm) {
  // The first three requests are granted and logged. The fourth exceeds the limit of 3 and counts
  // as a failure, and the fifth start finds no scripted run and ends normally.
  runs = {outcome(RunOutcome::kRelaunchAsked), outcome(RunOutcome::kRelaunchAsked),
          outcome(RunOutcome::kRelaunchAsked), outcome(RunOutcome::kRelaunchAsked)};
  // The storm is the commit's first failure: it is started once more, and
  // that start ends normally.
  EXPECT_EQ(run_start_flow(state, steps), 0);
  const std::string l = log();
  EXPECT_EQ(count_of(l, "supervisor: Orbel asked to be started again (exit 75)"), 3u) << l;
  EXPECT_EQ(count_of(l, "supervisor: more than 3 restarts (exit 75) of " + kShort +
                            " within 60s without becoming stable"),
            1u)
      << l;
  EXPECT_EQ(count_of(l, "recovery: rung 1: starting " + kShort +
                            " once more before going back (Orbel kept restarting without becoming stable.)"),
            1u)
      << l;
  Recovery record = load_recovery(state.recovery, state.layout.root);
  ASSERT_TRUE(record.last_failure);
  EXPECT_EQ(record.last_failure->termination, "exit-75-storm");
  EXPECT_EQ(record.exit75_window.commit, kCommit);
  // The request that makes the storm is recorded too, and the retry after it does not empty the
  // window.
  EXPECT_EQ(record.exit75_window.times.size(), 4u);
}

TEST_F(StartFlow, AStormThatGoesOnEndsAtTheQuestionWithItsMessage) {
  with_window();
  // The fourth request is the first storm, which is retried once. The window still holds those
  // four, so the fifth request is a storm at once and the commit's second failure, which leads to
  // the question. With no answer scripted the window quits, hence 1.
  for (int i = 0; i < 5; ++i) runs.push_back(outcome(RunOutcome::kRelaunchAsked));
  EXPECT_EQ(run_start_flow(state, steps), 1);
  ASSERT_EQ(ui->questions.size(), 1u);
  EXPECT_EQ(ui->questions[0].title, "Orbel can't start");
  EXPECT_EQ(ui->questions[0].message, "Orbel kept restarting without becoming stable.");
}

TEST_F(StartFlow, RelaunchesAfterTheStablePeriodNeverMakeAStorm) {
  // Six requests are twice the limit, but each comes from a run that became stable, and such a run
  // leaves the window empty. The seventh start ends normally.
  for (int i = 0; i < 6; ++i) {
    RunResult r = outcome(RunOutcome::kRelaunchAsked);
    r.stable_reached = true;
    runs.push_back(r);
  }
  EXPECT_EQ(run_start_flow(state, steps), 0);
  EXPECT_EQ(count_of(log(), "supervisor: Orbel asked to be started again (exit 75)"), 6u);
  EXPECT_EQ(count_of(log(), "without becoming stable"), 0u);
  EXPECT_TRUE(load_recovery(state.recovery, state.layout.root).exit75_window.times.empty());
}

// --- Failures before the engine ---------------------------------------------

TEST_F(StartFlow, EachFailureBeforeTheEngineIsRetriedOnceThenAsked) {
  struct Case {
    std::string name;
    // Takes the fixture as an argument so that one table can hold changes to different members. It
    // runs after the reset below, which would otherwise undo it.
    std::function<void(StartFlow&)> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no tree", [](StartFlow& t) { t.startable = false; }, "app holds no startable Orbel"},
      {"links",
       [](StartFlow& t) {
         // The links step runs only for a tree under releases/, so this case has to switch the
         // active path before its error can show.
         t.slots.activePath = "releases/" + kCommit;
         t.links_error = "a link leaves the bundle";
       },
       "a link leaves the bundle"},
      {"bun", [](StartFlow& t) { t.bun_error = "bun is missing"; }, "bun is missing"},
      {"packages", [](StartFlow& t) { t.packages_error = "bun install failed"; }, "bun install failed"},
      {"engine", [](StartFlow& t) { t.engine_error = "the engine is missing"; }, "the engine is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record lives in this cache and in the file, so both are cleared. All cases use the same
    // commit, and a count left over would send the next case to the question without its retry.
    state.recovery = RecoveryCache{};
    fs::remove(state.layout.supervisor_recovery_json());
    startable = true;
    links_error = bun_error = packages_error = engine_error = std::nullopt;
    slots.activePath = "app";
    // Each case fails twice. Without this reset the count would reach 7 in the fourth case, and
    // the question's text would gain the note about failures in a row.
    state.failures_in_a_row = 0;
    c.arrange(*this);
    with_window();
    log_start = read_text(log_path).size();

    EXPECT_EQ(run_start_flow(state, steps), 1);
    EXPECT_TRUE(configs.empty()) << "no engine ran";
    // Once for the first attempt and once for the retry; the second failure is the one that asks.
    EXPECT_EQ(count_of(log(), "supervisor: " + kShort + " can't start: " + c.text), 2u) << log();
    ASSERT_EQ(ui->questions.size(), 1u);
    EXPECT_EQ(ui->questions[0].message, c.text);
    // Detail lines come from a run's output, and here no engine ran.
    EXPECT_TRUE(ui->questions[0].detail_lines.empty());
    Recovery record = load_recovery(state.recovery, state.layout.root);
    ASSERT_TRUE(record.last_failure);
    EXPECT_EQ(record.last_failure->termination, "not-startable");
    EXPECT_EQ(record.last_failure->phase, "none");
  }
}

TEST_F(StartFlow, AFullDiskBeforeTheEngineAsksWithTheDiskFullText) {
  with_window();
  // The error carries ENOSPC beside its text. The question then shows the general disk-full text,
  // while the path and cause stay in the log.
  steps.ensure_engine = [](SupervisorState&, const fs::path&) -> Result<EngineRuntime> {
    return fail("/root/runtimes/engine.zip.download: No space left on device", ENOSPC);
  };
  EXPECT_EQ(run_start_flow(state, steps), 1);
  ASSERT_FALSE(ui->questions.empty());
  EXPECT_EQ(ui->questions.back().message, std::string(kDiskFullText));
  EXPECT_NE(log().find("can't start: /root/runtimes/engine.zip.download: No space left on device"), std::string::npos)
      << "the cause stays in the log: " << log();
}

// --- A stop request -----------------------------------------------------------

TEST_F(StartFlow, AStopRequestedWhilePreparingEndsWithZeroWithoutAnEngineOrAFailure) {
  // The stop request is shared by the whole process. The guard clears it even when an ASSERT
  // leaves the test early, so later tests don't start with a stop pending.
  struct StopGuard {
    StopGuard() { clear_stop_request_for_tests(); }
    ~StopGuard() { clear_stop_request_for_tests(); }
  } guard;
  const std::vector<std::string> moments = {"install", "bun", "packages", "engine"};
  for (const std::string& moment : moments) {
    SCOPED_TRACE(moment);
    clear_stop_request_for_tests();
    state.recovery = RecoveryCache{};
    fs::remove(state.layout.supervisor_recovery_json());
    calls.clear();
    with_window();
    log_start = read_text(log_path).size();
    // The step is cut short by the stop, as a child ended by it fails.
    auto stop_at = [&](const std::string& name) {
      if (name != moment) return false;
      request_stop();
      return true;
    };
    // The fakes refer to locals of this round of the loop, so they are set anew for each moment.
    steps.ensure_installed = [&](SupervisorState&) -> Result<Slots> {
      if (stop_at("install")) return fail("git clone failed: killed");
      return slots;
    };
    steps.ensure_bun = [&](SupervisorState&, const fs::path&) -> Result<fs::path> {
      calls.push_back("bun");
      if (stop_at("bun")) return fail("bun could not be unpacked");
      return fs::path("/bun");
    };
    // The one step here that succeeds despite the stop. The flow must notice the request between
    // steps, while in the other cases it must not take the failed step for a real failure.
    steps.prepare_packages = [&](SupervisorState&, const fs::path&, const fs::path&) -> Result<void> {
      calls.push_back("packages");
      // A step that finishes although a stop came meanwhile.
      stop_at("packages");
      return {};
    };
    steps.ensure_engine = [&](SupervisorState&, const fs::path&) -> Result<EngineRuntime> {
      calls.push_back("engine");
      if (stop_at("engine")) return fail("download of the engine failed");
      return EngineRuntime{"/engine", "9.1.0"};
    };

    // A stop that was asked for is a normal end, even where the step it cut short returned an
    // error.
    EXPECT_EQ(run_start_flow(state, steps), 0);
    EXPECT_TRUE(configs.empty()) << "no engine ran";
    EXPECT_TRUE(ui->questions.empty()) << "nothing asked";
    EXPECT_EQ(count_of(log(), "launcher: stopped before Pelora started, as asked"), 1u) << log();
    EXPECT_FALSE(load_recovery(state.recovery, state.layout.root).last_failure) << "no failure recorded";
    if (moment == "install") {
      EXPECT_TRUE(calls.empty());
    }
    if (moment == "packages") {
      EXPECT_EQ(calls, (std::vector<std::string>{"bun", "packages"})) << "no step after it";
    }
  }
}

// --- Install ----------------------------------------------------------------

TEST_F(StartFlow, AFailedInstallWithoutAWindowEndsWithOneAndNoQuestion) {
  // A failed install is not retried by itself, unlike a failed start: without a window the first
  // error ends the flow, so ensure_installed runs once.
  install_errors = {"Orbel couldn't be unpacked"};
  EXPECT_EQ(run_start_flow(state, steps), 1);
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(count_of(log(), "install: Orbel couldn't be unpacked"), 1u);
}

TEST_F(StartFlow, AFailedInstallAsksAndAnyAnswerButQuitRunsTheWholeFlowAgain) {
  with_window();
  install_errors = {"first", "second"};
  // The first two installs fail and use one answer each. The third succeeds and its engine run
  // ends normally, which gives three installs, two questions and exit code 0.
  ui->answers = {ChoiceAnswer::kReinstall, ChoiceAnswer::kStart};
  EXPECT_EQ(run_start_flow(state, steps), 0);
  EXPECT_EQ(installs, 3);
  ASSERT_EQ(ui->questions.size(), 2u);
  EXPECT_EQ(ui->questions[0].title, "Orbel couldn't be installed");
  EXPECT_EQ(ui->questions[0].message, "first");
  EXPECT_EQ(ui->questions[1].message, "second");

  install_errors = {"third"};
  ui->answers = {ChoiceAnswer::kQuit};
  EXPECT_EQ(run_start_flow(state, steps), 1);
}

// --- The can't-start question ------------------------------------------------

TEST_F(StartFlow, TheAnswersToTheCantStartQuestion) {
  struct Case {
    ChoiceAnswer answer;
    int cleared;      // bun lock hash cleared
    bool tried_kept;  // the failure counts stay
  };
  // Reinstall alone clears the lock hash and keeps the failure counts. The other four answers
  // empty the counts and leave the hash.
  const Case cases[] = {
      {ChoiceAnswer::kStart, 0, false},     {ChoiceAnswer::kReturn, 0, false},
      {ChoiceAnswer::kRepair, 0, false},    {ChoiceAnswer::kStartAnyway, 0, false},
      {ChoiceAnswer::kReinstall, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    state.recovery = RecoveryCache{};
    Recovery earlier;
    earlier.tried[kCommit] = 1;  // failed in an earlier launcher: asked at once
    ASSERT_TRUE(save_recovery(state.recovery, earlier, state.layout.root));
    with_window();
    ui->answers = {c.answer};
    lock_hash_cleared = 0;
    // Starting above zero shows that the answer resets the counter. One more failure makes 4,
    // still short of the 7 that would change the question's message.
    state.failures_in_a_row = 3;
    RunResult failed = outcome(RunOutcome::kFailed, "Orbel reported a problem: boom");
    for (int i = 0; i < 45; ++i) failed.output_tail.push_back("line " + std::to_string(i));
    runs = {failed, outcome(RunOutcome::kEnded)};

    EXPECT_EQ(run_start_flow(state, steps), 0);
    ASSERT_EQ(ui->questions.size(), 1u);
    EXPECT_EQ(ui->questions[0].message, "Orbel reported a problem: boom");
    ASSERT_EQ(ui->questions[0].detail_lines.size(), 40u);
    EXPECT_EQ(ui->questions[0].detail_lines.front(), "line 5");
    EXPECT_EQ(lock_hash_cleared, c.cleared);
    EXPECT_EQ(state.failures_in_a_row, 0u);
    // The choice must read as quit after an answer, so that no earlier choice answers a later
    // question.
    EXPECT_EQ(state.options.recovery_choice, RecoveryChoice::kQuit);
    const Recovery after = load_recovery(state.recovery, state.layout.root);
    EXPECT_EQ(after.tried.contains(kCommit), c.tried_kept);
  }
}

TEST_F(StartFlow, QuitAndNoWindowEndWithOne) {
  Recovery earlier;
  // One failure is already on record, so the next one goes straight to the question at rung 6
  // instead of being retried.
  earlier.tried[kCommit] = 1;
  ASSERT_TRUE(save_recovery(state.recovery, earlier, state.layout.root));
  runs = {outcome(RunOutcome::kFailed, "boom")};
  EXPECT_EQ(run_start_flow(state, steps), 1) << "no window";
  EXPECT_EQ(count_of(log(), "recovery: rung 6: boom"), 1u);

  with_window();
  runs = {outcome(RunOutcome::kFailed, "boom")};
  ui->answers = {ChoiceAnswer::kQuit};
  EXPECT_EQ(run_start_flow(state, steps), 1);
}

TEST_F(StartFlow, WithoutAWindowTheScriptedChoiceCountsOnce) {
  Recovery earlier;
  earlier.tried[kCommit] = 1;
  ASSERT_TRUE(save_recovery(state.recovery, earlier, state.layout.root));
  // Stands in for the window's answer. The first question uses it up, and from then on the choice
  // is quit.
  state.options.recovery_choice = RecoveryChoice::kRetry;
  runs = {outcome(RunOutcome::kFailed, "boom"), outcome(RunOutcome::kFailed, "boom"),
          outcome(RunOutcome::kFailed, "boom")};
  // Retry empties the counts: the next failure is a first one (rung 1), the
  // one after goes to the question again, which now answers quit.
  EXPECT_EQ(run_start_flow(state, steps), 1);
  EXPECT_EQ(configs.size(), 3u);
  // Three starts need two installs: the Retry answer runs the whole flow again, but the rung 1
  // restart stays in the loop with the same slots.
  EXPECT_EQ(installs, 2);
}

// --- The recovery decision ---------------------------------------------------

TEST_F(StartFlow, DecisionRungs) {
  RunResult failed = outcome(RunOutcome::kFailed, "boom");
  failed.reason = "timeout";
  failed.phase = "host-connected";

  // An empty result means start again; a text is the message for the question. Either way the
  // failure has been added to the record, as the next checks show.
  EXPECT_EQ(decide_recovery(state, slots, failed), std::nullopt) << "a fresh commit is retried once";
  Recovery record = load_recovery(state.recovery, state.layout.root);
  EXPECT_EQ(record.tried[kCommit], 1u);
  EXPECT_TRUE(record.fled.empty());
  EXPECT_EQ(count_of(log(), "recovery: rung 1: starting " + kShort + " once more before going back (boom)"), 1u);

  EXPECT_EQ(decide_recovery(state, slots, failed), "boom");
  record = load_recovery(state.recovery, state.layout.root);
  EXPECT_EQ(record.tried[kCommit], 2u);
  // A commit is put on the fled list at its second failure, not at its first.
  EXPECT_EQ(record.fled, std::vector<std::string>{kCommit});
  EXPECT_EQ(record.last_failure->termination, "timeout");
  EXPECT_EQ(record.last_failure->phase, "host-connected");
  EXPECT_EQ(state.failures_in_a_row, 2u);

  Slots other = slots;
  // This commit has no failures of its own and would get its one retry. The count of 6 becomes 7
  // with this failure and forces the question all the same.
  other.active = std::string(40, 'e');
  state.failures_in_a_row = 6;
  EXPECT_EQ(decide_recovery(state, other, failed), "boom (Orbel failed to start 7 times in a row)");
  EXPECT_EQ(count_of(log(), "recovery: 7 starts in a row failed before ready; not trying on"), 1u);
}

TEST_F(StartFlow, AFullDiskStopsAtOnceAndOtherSaveErrorsArePassedOver) {
  RunResult failed = outcome(RunOutcome::kFailed, "boom");
  // A full disk is known by its kind, whether a system error number or the
  // writer itself said so.
  const Error full_disks[] = {Error("write failed", ENOSPC), Error("write failed", EDQUOT),
                              Error(ErrorKind::kDiskFull, "write failed")};
  for (const Error& error : full_disks) {
    state.failures_in_a_row = 2;
    // Takes the place of saving the record, so a full disk can be tried without filling one.
    auto full = [&error](Recovery&, const fs::path&) -> Result<void> { return fail(error); };
    EXPECT_EQ(decide_recovery(state, slots, failed, full), std::string(kDiskFullText)) << error.code;
    // A failure met by a full disk is not added to the count, which stays at 2 for all three
    // errors.
    EXPECT_EQ(state.failures_in_a_row, 2u);
  }
  EXPECT_EQ(count_of(log(), "recovery: the disk is full; not trying on"), 3u);

  state.recovery = RecoveryCache{};
  // Another save error changes nothing in the decision: the new commit still gets its retry, and
  // the count goes from 2 to 3.
  auto denied = [](Recovery&, const fs::path&) -> Result<void> { return fail("write failed", EACCES); };
  Slots fresh = slots;
  fresh.active = std::string(40, 'f');
  EXPECT_EQ(decide_recovery(state, fresh, failed, denied), std::nullopt);
  EXPECT_EQ(state.failures_in_a_row, 3u);
}

TEST_F(StartFlow, AReadyRunResetsTheFailuresInARow) {
  state.failures_in_a_row = 5;
  RunResult r = outcome(RunOutcome::kEnded);
  // Being ready is what ends the row of failures; the count of 5 goes to 0, not down by one.
  r.ready = true;
  runs = {r};
  EXPECT_EQ(run_start_flow(state, steps), 0);
  EXPECT_EQ(state.failures_in_a_row, 0u);
}

TEST_F(StartFlow, OnTrialAFailureTakesTheTrialExit) {
  state.on_trial = true;
  // On trial there is neither a retry nor a question: the first failure leaves through trial_exit,
  // and so does the failed install below.
  runs = {outcome(RunOutcome::kFailed, "boom")};
  EXPECT_THROW(run_start_flow(state, steps), std::runtime_error);
  install_errors = {"no"};
  EXPECT_THROW(run_start_flow(state, steps), std::runtime_error);
}

}  // namespace
}  // namespace orbel
