// The view bridge without a window: what reaches the view, the answers each
// window action gives, the question's ends, and the show and hide rule of a
// step.

#include "ui/view_bridge.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "core/options.hpp"
#include "integration/job/engine_fixture.hpp"
#include "ui/ui_window.hpp"
#include "view/view.h"

namespace orbel {
namespace {

using testing::count_of;
using testing::read_text;

// U+FFFD, the replacement character, which stands in for each zero byte; the view takes C strings,
// which a zero byte would end early.
const std::string kFffd = "\xEF\xBF\xBD";
// This character takes 3 bytes in UTF-8, so a text cut to 4096 bytes keeps at most 4093 of its
// own.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(TextForView, ZeroBytesAndLongLines) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string long_ascii(5000, 'a');
  // A 3-byte character straddling the cut.
  const std::string straddle = std::string(4092, 'b') + "\xE2\x82\xAC" + "tail";
  // The limit is in bytes and includes the ellipsis. The straddling text has 4092 + 3 + 4 = 4099
  // bytes; keeping 4093 would split the 3-byte character after its first byte, so the cut moves
  // back to 4092 and the result has 4095 bytes. A text of exactly 4096 bytes is left whole, and
  // npos means no limit.
  const Case cases[] = {
      {std::string("a\0b", 3), std::string::npos, "a" + kFffd + "b"},
      {std::string("\0", 1), std::string::npos, kFffd},
      {"short", 4096, "short"},
      {std::string(4096, 'x'), 4096, std::string(4096, 'x')},
      {long_ascii, 4096, std::string(4093, 'a') + kEllipsis},
      {straddle, 4096, std::string(4092, 'b') + kEllipsis},
  };
  for (const Case& c : cases) {
    const std::string got = text_for_view(c.in, c.max);
    EXPECT_EQ(got, c.out) << c.in.size() << " bytes";
    EXPECT_LE(got.size(), c.max);
  }
}

// Keeps what it is told so that a test can count the calls. It does not touch the shown flag, so a
// change of that flag comes from the functions under test.
class RecordingSink : public UiSink {
 public:
  void show_view(const ViewUpdate& u) override { views.push_back(u); }
  void show_launcher_window(bool activate) override { shows.push_back(activate); }
  void hide_launcher_window() override { ++hides; }
  ChoiceAnswer ask_choice(const ChoiceQuestion&) override { return ChoiceAnswer::kStart; }
  std::vector<ViewUpdate> views;
  std::vector<bool> shows;
  int hides = 0;
};

TEST(StepWindow, ShownOncePerStepAndHiddenOnceAtItsEnd) {
  // The flag is shared by the whole process. Left true by another test, it would make the first
  // progress call skip showing the window.
  window_shown_flag().store(false);
  auto sink = std::make_shared<RecordingSink>();
  UiHandle ui{sink};
  show_progress(ui, "Starting Orbel\xE2\x80\xA6", 0, 0.1);
  show_progress(ui, "Unpacking Orbel\xE2\x80\xA6", 0.1, 0.5);
  // Two progress calls update the view twice but show the window once, without activating it.
  EXPECT_EQ(sink->shows, std::vector<bool>{false});
  ASSERT_EQ(sink->views.size(), 2u);
  EXPECT_EQ(sink->views[1].screen, kStartingScreen);
  EXPECT_EQ(sink->views[1].stage, "Unpacking Orbel\xE2\x80\xA6");
  EXPECT_EQ(sink->views[1].progress_to, 0.5);
  show_running(ui);
  show_running(ui);
  EXPECT_EQ(sink->hides, 1);
  // The window was closed with its close box: the next step shows it again.
  show_progress(ui, "x", 0, 1);
  window_shown_flag().store(false);
  show_progress(ui, "y", 0, 1);
  // The three shows are the first step, "x" after the hide, and "y" after the flag was lowered as
  // the close box would do.
  EXPECT_EQ(sink->shows.size(), 3u);
  window_shown_flag().store(false);

  // A handle without a sink must be usable: progress leaves the flag alone and a question is
  // answered with quit at once.
  UiHandle none;
  show_progress(none, "z", 0, 1);
  EXPECT_FALSE(window_shown_flag().load());
  EXPECT_EQ(ask_choice(none, ChoiceQuestion{}), ChoiceAnswer::kQuit);
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path = testing::test_log();
    clear_stop_request_for_tests();
    window_shown_flag().store(false);
    window_asks_quit_flag().store(false);
    view = ui_state_new(2);
    // The last argument replaces the opening of a folder, so the test records the path and nothing
    // opens on the desktop.
    bridge = std::make_unique<ViewBridge>(window, view, "/logs", [this](const std::filesystem::path& p) {
      opened.push_back(p);
    });
    // The log outlives a single test, so its length now is remembered and log() returns just what
    // was added since.
    log_start = read_text(log_path).size();
  }
  void TearDown() override {
    // The bridge goes first, while the state it uses still exists; then the process-wide flags and
    // the stop request are cleared for the next test.
    bridge.reset();
    clear_stop_request_for_tests();
    window_shown_flag().store(false);
    window_asks_quit_flag().store(false);
  }
  std::string log() { return read_text(log_path).substr(log_start); }
  // Asks on a thread of its own; the result once an action answered.
  std::future<ChoiceAnswer> ask() {
    // The question blocks its caller, so it needs a thread of its own. The future waits for that
    // thread when it is destroyed, so a test that calls ask() has to bring about an answer or it
    // hangs.
    auto f = std::async(std::launch::async, [this] {
      return bridge->ask_choice(ChoiceQuestion{"Orbel can't start", "boom", {"l1"}, 0});
    });
    // Asked: the question is pending and its window shown.
    EXPECT_TRUE(testing::wait_until([this] { return bridge->choice_pending() && window_shown_flag().load(); }));
    return f;
  }

  fs::path log_path;
  std::size_t log_start = 0;
  // A window's state with no window behind it: posts are dropped.
  std::shared_ptr<UiWindowShared> window = std::make_shared<UiWindowShared>();
  UiState* view = nullptr;
  std::unique_ptr<ViewBridge> bridge;
  std::vector<std::filesystem::path> opened;
};

TEST_F(Bridge, TheModelReachesTheViewWithItsTextsMended) {
  ViewUpdate u;
  u.screen = kFailedScreen;
  // The length 8 is given because a plain literal would end at the zero byte, after "bad".
  u.message = std::string("bad\0byte", 8);
  u.title = "";
  u.detail_lines = {std::string(5000, 'z'), "second"};
  bridge->show_view(u);
  EXPECT_EQ(view->screen, kFailedScreen);
  EXPECT_EQ(std::string(view->message), "bad" + kFffd + "byte");
  EXPECT_EQ(std::string(view->version), "321");
  EXPECT_EQ(view->recovery_offer, 1);
  const std::string details = ui_details_text(view);
  // Detail lines have the same limit as above: 5000 bytes become 4093 and the ellipsis, while the
  // short line stays whole.
  EXPECT_NE(details.find(std::string(4093, 'z') + kEllipsis), std::string::npos);
  EXPECT_NE(details.find("second"), std::string::npos);
}

TEST_F(Bridge, EachActionAnswersAPendingQuestion) {
  // Shutting down and closing the window both count as quit; the other actions have an answer of
  // their own.
  const std::pair<std::int32_t, ChoiceAnswer> cases[] = {
      {UI_ACTION_START, ChoiceAnswer::kStart},         {UI_ACTION_REPAIR, ChoiceAnswer::kRepair},
      {UI_ACTION_RETURN, ChoiceAnswer::kReturn},       {UI_ACTION_REINSTALL, ChoiceAnswer::kReinstall},
      {UI_ACTION_START_ANYWAY, ChoiceAnswer::kStartAnyway}, {UI_ACTION_SHUT_DOWN, ChoiceAnswer::kQuit},
      {UI_ACTION_CLOSE, ChoiceAnswer::kQuit},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    auto answer = ask();
    EXPECT_TRUE(window_shown_flag().load());
    bridge->handle_action(code);
    EXPECT_EQ(answer.get(), expected);
    // The question must be over once it is answered, since the next row asks again on the same
    // bridge.
    EXPECT_FALSE(bridge->choice_pending());
  }
}

TEST_F(Bridge, WithoutAQuestionActionsOnlyDoTheirOwnPart) {
  bridge->handle_action(UI_ACTION_START);
  bridge->handle_action(UI_ACTION_REINSTALL);
  // Neither action may raise the quit request. That flag comes with the shut down action below and
  // then stays set, and even so the question at the end gets its own answer.
  EXPECT_FALSE(window_asks_quit_flag().load());
  bridge->handle_action(UI_ACTION_SHUT_DOWN);
  EXPECT_TRUE(window_asks_quit_flag().load());

  window_shown_flag().store(true);
  bridge->handle_action(UI_ACTION_CLOSE);
  EXPECT_FALSE(window_shown_flag().load());
  bridge->handle_action(UI_ACTION_REVEAL_FILE);
  EXPECT_TRUE(window_shown_flag().load());

  bridge->handle_action(UI_ACTION_OPEN_LOGS);
  EXPECT_EQ(opened, std::vector<std::filesystem::path>{"/logs"});

  // A code with no handler is logged once and otherwise ignored.
  bridge->handle_action(12);
  EXPECT_EQ(count_of(log(), "launcher: window action 12 has no handler"), 1u);

  // An answer given while no question waited is never taken for the next one.
  auto answer = ask();
  bridge->handle_action(UI_ACTION_REINSTALL);
  EXPECT_EQ(answer.get(), ChoiceAnswer::kReinstall);
}

TEST_F(Bridge, AClosedWindowOrAStopAnswersQuit) {
  auto closed = ask();
  auto& shared = *window;
  shared.window_closed.store(true);
  {
    // The count changes under the mutex so that the waiting thread cannot check it, miss the
    // change and then sleep through the notification.
    std::lock_guard lock(shared.input_mutex);
    ++shared.input_count;
  }
  shared.input_seen.notify_all();
  EXPECT_EQ(closed.get(), ChoiceAnswer::kQuit);
  EXPECT_FALSE(window_shown_flag().load());

  auto stopped = ask();
  // The stop request belongs to the process, not to this bridge, which is why the fixture clears
  // it before and after each test.
  request_stop();
  EXPECT_EQ(stopped.get(), ChoiceAnswer::kQuit);
}

TEST_F(Bridge, CopyDetailsHandsTheViewsDetailsToTheClipboardSlot) {
  ViewUpdate u;
  u.screen = kFailedScreen;
  u.detail_lines = {"one", "two"};
  bridge->show_view(u);
  bridge->handle_action(UI_ACTION_COPY_DETAILS);
  // The text for the clipboard is handed over in last_error, guarded by error_mutex. Posts are
  // dropped here, so nothing takes it out before the test reads it.
  std::lock_guard lock(window->error_mutex);
  EXPECT_EQ(window->last_error, std::string(ui_details_text(view)));
  EXPECT_NE(window->last_error.find("two"), std::string::npos);
}

}  // namespace
}  // namespace orbel
