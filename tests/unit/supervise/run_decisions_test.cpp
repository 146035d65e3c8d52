/*
 * Checks decisions made from plain values about one run: what to do when the wait for readiness is
 * over, how to judge a run that has ended, and what to do with its process tree. decide_run_end
 * gives an outcome, an optional message and reason, and a TreeHandling; tree_step turns that
 * handling into a concrete step with the help of two more flags. Most tests are tables, so a new
 * rule usually means a new row.
 */
#include "supervise/run_decisions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orbel {
namespace {

// The rows fix an order of precedence. A "ready" status marks the run ready, even with the grace
// used. Next, a turn, or a phase of at least window-painted from either source, counts as up. Then
// host-connected from either source earns the grace, but only once: the same phase with grace_used
// set fails. Unknown phases count for nothing.
TEST(ReadyDeadline, DecisionTable) {
  using A = ReadyDeadlineAction;
  struct Case {
    const char* channel;
    const char* status;
    bool turn;
    bool grace_used;
    A expected;
  };
  const Case cases[] = {
      {"", "ready", false, false, A::kMarkReady},
      {"host-connected", "ready", false, true, A::kMarkReady},
      {"ready", "", false, false, A::kIsUp},  // ready rank on the channel without the mark
      {"window-painted", "", false, false, A::kIsUp},
      {"", "window-painted", false, false, A::kIsUp},
      {"", "", true, true, A::kIsUp},
      {"host-connected", "host-connected", true, true, A::kIsUp},
      {"host-connected", "", false, false, A::kGrace},
      {"", "host-connected", false, false, A::kGrace},
      {"host-connected", "", false, true, A::kFail},
      {"", "", false, false, A::kFail},
      {"", "failed", false, false, A::kFail},
      {"", "some-new-phase", false, false, A::kFail},
  };
  for (const auto& c : cases) {
    // The values are filled in by position, so their order must match the fields of the input
    // type.
    EXPECT_EQ(decide_ready_deadline({c.channel, c.status, c.turn, c.grace_used}), c.expected)
        << "channel=" << c.channel << " status=" << c.status << " turn=" << c.turn
        << " grace_used=" << c.grace_used;
  }
}

// An unknown phase ranks no higher than an empty one: "" against "other" is a tie, so the
// channel's empty text is returned and not the unknown word.
TEST(PhaseRank, FurthestPhasePrefersTheChannelOnTies) {
  EXPECT_EQ(furthest_phase("", "host-connected"), "host-connected");
  EXPECT_EQ(furthest_phase("window-painted", "host-connected"), "window-painted");
  EXPECT_EQ(furthest_phase("host-connected", "other"), "host-connected");
  EXPECT_EQ(furthest_phase("", "other"), "");
  EXPECT_EQ(furthest_phase("", "ready"), "ready");
}

// Fractions are cut toward zero, so -1.5 gives -1 and not -2. Not-a-number and huge values need
// their own handling, since converting a double that doesn't fit into an integer is undefined in
// C++.
TEST(WholeSeconds, TruncatesAndSaturates) {
  EXPECT_EQ(whole_seconds(90.99), 90);
  EXPECT_EQ(whole_seconds(-1.5), -1);
  EXPECT_EQ(whole_seconds(std::nan("")), 0);
  EXPECT_EQ(whole_seconds(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(whole_seconds(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::int64_t>::max());
}

// The rows below fill these fields by position. An empty optional is an expectation too: the
// decision must then carry no message or no reason.
struct EndCase {
  const char* name;
  RunEndInputs in;
  RunOutcome outcome;
  std::optional<std::string> message;
  std::optional<std::string> reason;
  TreeHandling tree;
};

// The exit text is built from the real exit code, so a row that announces another code can show
// which of the two is used where.
RunEndInputs inputs(std::int32_t code) {
  RunEndInputs in;
  in.exit_code = code;
  in.exit_text = "exit " + std::to_string(code);
  return in;
}

// Starts from the plain inputs for a code and lets the row change just the flags it is about; the
// rest keep their defaults.
template <class F>
RunEndInputs with(std::int32_t code, F change) {
  RunEndInputs in = inputs(code);
  change(in);
  return in;
}

// Earlier rules win over later ones. A requested quit ends the run without a message even after a
// failure, though the tree is then handled with kEnd. A recorded failure beats a clean exit 0.
// After that an announced code replaces the real one for the verdict and the reason, but messages
// still quote the real one: 127 announced over exit 0 gives "exit-127" and "(exit 0)".
TEST(RunEnd, DecisionTable) {
  using O = RunOutcome;
  using T = TreeHandling;
  // Shared by two outcomes: a self-test that ends early fails with it, while an ordinary run with
  // an unexpected announced 0 still counts as ended and only carries the text.
  const std::string early = "Orbel quit before it finished starting.";
  const EndCase cases[] = {
      {"failure then quit", with(1, [](auto& i) { i.failure_recorded = true; i.failure_message = "F"; i.quit_asked = true; }),
       O::kEnded, std::nullopt, std::nullopt, T::kEnd},
      {"failure", with(0, [](auto& i) { i.failure_recorded = true; i.failure_message = "F"; i.ready = true; }),
       O::kFailed, "F", std::nullopt, T::kEnd},
      {"quit asked then code 3", with(3, [](auto& i) { i.quit_asked = true; }),
       O::kEnded, std::nullopt, std::nullopt, T::kCleanEnd},
      {"exit 75", inputs(75), O::kRelaunchAsked, std::nullopt, "exit-other", T::kRelaunch},
      {"75 announced, exit 0", with(0, [](auto& i) { i.exit_announced = true; i.announced_code = 75; }),
       O::kRelaunchAsked, std::nullopt, "exit-other", T::kRelaunch},
      {"announced 0 overrides exit 75", with(75, [](auto& i) { i.exit_announced = true; i.announced_code = 0; i.ready = true; }),
       O::kEnded, std::nullopt, std::nullopt, T::kCleanEnd},
      {"exit 0 before ready, unannounced", inputs(0), O::kEnded, std::nullopt, std::nullopt, T::kCleanEnd},
      {"announced 0 before ready in a self-test", with(0, [](auto& i) { i.exit_announced = true; i.self_test = true; i.exit_expected = true; }),
       O::kFailed, early, std::nullopt, T::kEnd},
      {"exit 0 after ready", with(0, [](auto& i) { i.ready = true; i.exit_announced = true; }),
       O::kEnded, std::nullopt, std::nullopt, T::kCleanEnd},
      {"announced expected 0 before ready", with(0, [](auto& i) { i.exit_announced = true; i.exit_expected = true; }),
       O::kEnded, std::nullopt, std::nullopt, T::kCleanEnd},
      {"announced unexpected 0 before ready", with(0, [](auto& i) { i.exit_announced = true; }),
       O::kEnded, early, std::nullopt, T::kCleanEnd},
      {"other code after a self-test quit", with(2, [](auto& i) { i.quit_sent = true; i.ready = true; i.stable_reached = true; }),
       O::kFailed, "Orbel didn't quit cleanly when asked (exit 2).", std::nullopt, T::kEnd},
      {"exit 1 after stable", with(1, [](auto& i) { i.ready = true; i.stable_reached = true; }),
       O::kStoppedAfterStable, std::nullopt, "exit-1", T::kEnd},
      {"exit 1 after ready", with(1, [](auto& i) { i.ready = true; }),
       O::kFailed, "Orbel stopped before it was stable (exit 1).", "exit-1", T::kEnd},
      {"exit 1 before ready", inputs(1),
       O::kFailed, "Orbel stopped before it finished starting (exit 1).", "exit-1", T::kEnd},
      {"announced 127 overrides exit 0", with(0, [](auto& i) { i.exit_announced = true; i.announced_code = 127; }),
       O::kFailed, "Orbel stopped before it finished starting (exit 0).", "exit-127", T::kEnd},
  };
  // The row's name is printed with each mismatch, since all rows share the same four checks.
  for (const auto& c : cases) {
    const auto d = decide_run_end(c.in);
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.tree, c.tree) << c.name;
  }
}

// An overrun turns a clean end or a relaunch into a forced one. A quit already sent also stops a
// relaunch from resuming, but makes no difference to a clean end, which still resumes and disarms.
TEST(RunEnd, TreeSteps) {
  using S = TreeStep;
  using T = TreeHandling;
  struct Case {
    T handling;
    bool overran;
    bool quit_sent;
    S expected;
  };
  const Case cases[] = {
      {T::kEnd, false, false, S::kEndBeforeRestart},
      {T::kCleanEnd, false, true, S::kResumeAndDisarm},
      {T::kCleanEnd, true, false, S::kEndDidNotQuit},
      {T::kRelaunch, false, false, S::kResumeForRelaunch},
      {T::kRelaunch, true, false, S::kEndBeforeRestart},
      {T::kRelaunch, false, true, S::kEndBeforeRestart},
  };
  for (const auto& c : cases) {
    // The handling is printed as a number, followed by the two flags, to identify a failing row.
    EXPECT_EQ(tree_step(c.handling, c.overran, c.quit_sent), c.expected)
        << static_cast<int>(c.handling) << c.overran << c.quit_sent;
  }
}

}  // namespace
}  // namespace orbel
