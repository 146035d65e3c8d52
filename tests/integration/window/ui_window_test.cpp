// The launcher window on a private X server, seen from a second client: its
// names, size and place; shown for progress and hidden when running; the
// close box answering a question; the details copied to the clipboard; a
// second start handing over its link; no display at all; a lost display.

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <future>
#include <latch>
#include <map>

#include "core/options.hpp"
#include "core/pending_activation.hpp"
#include "core/single_instance.hpp"
#include "integration/job/engine_fixture.hpp"
#include "ui/ui_window.hpp"
#include "ui/view_bridge.hpp"
#include "view/view.h"
#include "view/view_model.h"
#include "integration/window/clipboard_manager.hpp"
#include "integration/window/window_manager.hpp"

#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::eventually;
using testing::read_text;
using testing::WindowManager;
using testing::WindowManagerKind;
using testing::XClient;
using testing::XServer;

constexpr std::uint32_t kDarkBackground = 0x1D1C1D;
constexpr const char* kClass = "PeloraLauncherWindow";
constexpr std::int32_t kDetailsLink = 5;  // the view's id of the failed screen's "Details"

// The cursor the server shows where the pointer is.
struct ShownCursor {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  std::vector<unsigned long> pixels;
  bool operator==(const ShownCursor&) const = default;
};

ShownCursor cursor_at(XClient& client, int x, int y) {
  client.move_pointer(x, y);
  ShownCursor out;
  if (XFixesCursorImage* image = XFixesGetCursorImage(client.dpy())) {
    out = {image->width, image->height, image->xhot, image->yhot,
           std::vector<unsigned long>(image->pixels, image->pixels + image->width * image->height)};
    XFree(image);
  }
  return out;
}

// The left-pointing arrow, as the server draws it over a window of the
// test's own at (x, y).
ShownCursor left_pointer(XClient& client, int x, int y) {
  const Cursor arrow = XCreateFontCursor(client.dpy(), XC_left_ptr);
  const Window w = XCreateSimpleWindow(client.dpy(), client.root(), x, y, 40, 40, 0, 0, 0);
  XDefineCursor(client.dpy(), w, arrow);
  XMapWindow(client.dpy(), w);
  XSync(client.dpy(), False);
  ShownCursor shown = cursor_at(client, x + 20, y + 20);
  XDestroyWindow(client.dpy(), w);
  XFreeCursor(client.dpy(), arrow);
  XSync(client.dpy(), False);
  return shown;
}

std::string host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Runs the UI thread on a thread of the test's own; the worker hands its
// window handle out and waits until the test lets it return.
class UiRun {
 public:
  UiRun(const fs::path& root, std::function<void(UiHandle&)> body = {},
        std::shared_ptr<StartActivation> start = {}) {
    LaunchContext context;
    context.layout.root = root;
    context.start_activation = std::move(start);
    thread_ = std::jthread([this, context = std::move(context), body = std::move(body)]() mutable {
      run_ui_thread(std::move(context), [this, body](LaunchContext worker) {
        worker_thread_ = std::this_thread::get_id();
        UiHandle made = start_ui(worker.layout.root, [](const fs::path&) {});
        handle_.set_value(made);
        if (body) body(made);
        finish_.wait();
      });
    });
    handle = handle_.get_future().get();
  }
  ~UiRun() { finish(); }
  void finish() {
    handle = {};
    // A worker still waiting on a question after a failed check is told to
    // stop, so the test ends instead of hanging.
    request_stop();
    if (!finished_) {
      finished_ = true;
      finish_.count_down();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id ui_thread() const { return thread_.get_id(); }
  std::thread::id worker_thread() const { return worker_thread_; }

  UiHandle handle;

 private:
  std::promise<UiHandle> handle_;
  std::latch finish_{1};
  bool finished_ = false;
  std::thread::id worker_thread_;
  std::jthread thread_;
};

class UiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.display().empty());
    log_path = testing::test_log();
    if (const char* d = std::getenv("DISPLAY")) saved_display = d;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    clear_stop_request_for_tests();
    window_shown_flag().store(false);
    window_asks_quit_flag().store(false);
    set_engine_running(false);
    while (take_pending_activation(true)) {
    }
    root = folder.path() / "root";
    fs::create_directories(root / "logs");
    log_start = read_text(log_path).size();
  }
  void TearDown() override {
    if (saved_display) {
      ::setenv("DISPLAY", saved_display->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    clear_stop_request_for_tests();
    while (take_pending_activation(true)) {
    }
  }
  std::string log() { return read_text(log_path).substr(log_start); }
  // Input only reaches what the window has drawn: the id of the control
  // that the last frame put under (x, y) (pixels at 96 DPI), if it takes a click.
  static std::optional<std::int32_t> drawn_control_at(float x, float y) {
    const auto window = current_ui_window();
    if (window == nullptr) return std::nullopt;
    auto& shared = *window;
    std::lock_guard lock(shared.ui_lock);
    const UiState* view = shared.view.load();
    if (view == nullptr) return std::nullopt;
    const std::int32_t hit = ui_hit_test(view, x, y);
    if (hit < 0 || !view->hit_boxes[hit].enabled || !view->hit_boxes[hit].active) return std::nullopt;
    return view->hit_boxes[hit].id;
  }
  static std::optional<ChoiceAnswer> answer_of(std::promise<ChoiceAnswer>& answered) {
    auto future = answered.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  Window window(XClient& client) {
    std::optional<Window> w;
    EXPECT_TRUE(eventually([&] { return (w = client.find(kClass)).has_value(); }));
    return w.value_or(0);
  }

  XServer x;
  testing::TempFolder folder{"ui-window"};
  fs::path root;
  fs::path log_path;
  std::size_t log_start = 0;
  std::optional<std::string> saved_display;
};

TEST_F(UiWindow, TheHiddenWindowCarriesItsNamesRootAndSizeCentred) {
  UiRun run(root);
  XClient client(x.display());
  const Window w = window(client);
  EXPECT_FALSE(client.viewable(w));
  EXPECT_EQ(client.title(w), "Orbel");
  EXPECT_EQ(client.class_of(w), "PeloraLauncherWindow/Orbel");
  const auto id = client.cardinal(w, "PeloraLauncherRoot");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(static_cast<std::uint32_t>(*id), root_window_id(root.string()));
  const auto a = client.attributes(w);
  EXPECT_EQ(a.width, 380);
  EXPECT_EQ(a.height, 460);
  EXPECT_EQ(a.x, (1280 - 380) / 2);
  EXPECT_EQ(a.y, (1024 - 460) / 2);
  EXPECT_TRUE(run.handle.enabled());
  EXPECT_NE(run.worker_thread(), run.ui_thread());
}

// A window manager reads which functions and decorations to offer from the
// Motif hints: a fixed-size window offers neither resizing nor maximising,
// and has no handle or button for them.
TEST_F(UiWindow, TheFixedSizeWindowOffersNeitherResizeNorMaximise) {
  constexpr long kFunctions = 1, kDecorations = 2;                      // flags
  constexpr long kAll = 1, kResize = 2, kMove = 4, kMinimise = 8, kMaximise = 16, kClose = 32;  // functions
  constexpr long kResizeHandle = 4, kTitle = 8, kMinimiseButton = 32, kMaximiseButton = 64;    // decorations
  UiRun run(root);
  XClient client(x.display());
  const Window w = window(client);
  Display* dpy = client.dpy();
  const Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr) << "the window carries no Motif hints";
  const std::vector<long> hints(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  XFree(data);
  EXPECT_EQ(type, motif);
  EXPECT_EQ(format, 32);
  ASSERT_EQ(hints.size(), 5u);
  EXPECT_EQ(hints[0] & (kFunctions | kDecorations), kFunctions | kDecorations);
  // "All" would turn the list into the functions left out.
  EXPECT_EQ(hints[1] & (kAll | kResize | kMaximise), 0) << hints[1];
  EXPECT_EQ(hints[1] & (kMove | kMinimise | kClose), kMove | kMinimise | kClose) << hints[1];
  EXPECT_EQ(hints[2] & (kAll | kResizeHandle | kMaximiseButton), 0) << hints[2];
  EXPECT_EQ(hints[2] & (kTitle | kMinimiseButton), kTitle | kMinimiseButton) << hints[2];

  XSizeHints size{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(dpy, w, &size, &supplied), 0);
  EXPECT_EQ(size.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
  EXPECT_EQ(std::pair(size.min_width, size.min_height), std::pair(380, 460));
  EXPECT_EQ(std::pair(size.max_width, size.max_height), std::pair(380, 460));
}

TEST_F(UiWindow, TheWindowNamesItsProcessAndMachineAndShowsTheArrow) {
  UiRun run(root);
  XClient client(x.display());
  const Window w = window(client);
  // A window manager offers to end a hung window's process only with both.
  EXPECT_EQ(client.cardinal(w, "_NET_WM_PID"), std::optional<long>(::getpid()));
  EXPECT_EQ(client.text_property(w, XA_WM_CLIENT_MACHINE), std::optional<std::string>(host_name()));

  const ShownCursor arrow = left_pointer(client, 0, 0);
  ASSERT_GT(arrow.width, 0) << "the server shows no cursor image";
  ASSERT_NE(cursor_at(client, 1270, 1010), arrow) << "the root's own cursor must differ for this test to tell";
  show_progress(run.handle, "Opening Orbel\xE2\x80\xA6", 0.2, 0.6);
  ASSERT_TRUE(eventually([&] { return client.viewable(w); }));
  const auto a = client.attributes(w);
  EXPECT_EQ(cursor_at(client, a.x + a.width / 2, a.y + a.height / 2), arrow);
}

TEST_F(UiWindow, TheScreensDpiScalesTheWindow) {
  // Kept open: the server forgets the root's properties when its last client leaves.
  XClient client(x.display());
  client.set_resources("Xft.dpi:\t144\n");
  UiRun run(root);
  const auto a = client.attributes(window(client));
  EXPECT_EQ(a.width, 570);
  EXPECT_EQ(a.height, 690);
}

TEST_F(UiWindow, TheWindowOpensCentredOnTheMonitorUnderThePointer) {
  // Kept open: the server forgets its monitors when its last client leaves.
  XClient client(x.display());
  ASSERT_TRUE(client.set_monitors({{0, 0, 640, 1024}, {640, 0, 640, 1024}}));
  struct Case {
    int pointer_x, pointer_y;
    int x, y;
  };
  for (const Case& c : {Case{1000, 500, 640 + (640 - 380) / 2, (1024 - 460) / 2},
                        Case{100, 900, (640 - 380) / 2, (1024 - 460) / 2}}) {
    SCOPED_TRACE(c.pointer_x);
    client.move_pointer(c.pointer_x, c.pointer_y);
    UiRun run(root);
    const auto a = client.attributes(window(client));
    EXPECT_EQ(a.x, c.x);
    EXPECT_EQ(a.y, c.y);
  }
}

class UiWindowManaged : public UiWindow, public ::testing::WithParamInterface<WindowManagerKind> {};

TEST_P(UiWindowManaged, TheFrameIsCentredOnTheScreen) {
  WindowManager manager(x.display(), GetParam(), folder.path() / "wm");
  ASSERT_TRUE(manager.installed()) << testing::window_manager_name(GetParam())
                                   << " is not installed; scripts/setup installs it";
  ASSERT_TRUE(manager.ready());
  UiRun run(root);
  XClient client(x.display());
  const Window w = window(client);
  show_progress(run.handle, "Opening Orbel\xE2\x80\xA6", 0.2, 0.6);
  ASSERT_TRUE(eventually([&] { return client.viewable(w) && client.frame_of(w) != w; }));
  // The frame as the manager tells it once the window is managed (a
  // manager's own frame window may be wider, for shadows and grips).
  std::optional<testing::FrameExtents> extents;
  ASSERT_TRUE(eventually([&] { return (extents = client.frame_extents(w)).has_value(); }));
  const auto a = client.attributes(w);
  const auto at = client.root_position(w);
  const long outer_x = at.x - extents->left;
  const long outer_y = at.y - extents->top;
  const long outer_width = a.width + extents->left + extents->right;
  const long outer_height = a.height + extents->top + extents->bottom;
  EXPECT_GT(extents->top, 0) << "the manager draws a title bar";
  EXPECT_EQ(outer_x, (1280 - outer_width) / 2);
  EXPECT_EQ(outer_y, (1024 - outer_height) / 2);
}

// Under a window manager that keeps windows from taking the focus, the
// launcher's first window (progress, shown without asking for the focus)
// comes forward as of the time the desktop took when the user started it:
// an id newer than the user's work elsewhere brings it to the front; one
// older than that work leaves the work in front.
TEST_P(UiWindowManaged, TheFirstWindowComesForwardAsOfItsStartsTime) {
  WindowManager manager(x.display(), GetParam(), folder.path() / "wm");
  ASSERT_TRUE(manager.installed()) << testing::window_manager_name(GetParam())
                                   << " is not installed; scripts/setup installs it";
  ASSERT_TRUE(manager.ready());
  XClient client(x.display());
  const Window other = testing::map_user_window(client);
  ASSERT_TRUE(eventually([&] { return client.viewable(other); }));

  // Openbox weighs a time only against the input it saw itself, which a
  // test cannot make: an older id is tried under metacity alone.
  std::vector<bool> cases = {true};
  if (GetParam() == WindowManagerKind::kMetacity) cases.push_back(false);
  for (const bool newer : cases) {
    SCOPED_TRACE(newer ? "an id newer than the work" : "an id older than the work");
    const Time work = testing::work_in(client, other);
    ASSERT_TRUE(eventually([&] { return testing::active_window(client) == other; }));

    const Time started = newer ? testing::server_time(client, other) : work - 1;
    window_shown_flag().store(false);  // each run's progress shows its window
    const std::string id = "desk-7-host-Orbel-0_TIME" + std::to_string(started);
    UiRun run(root, {}, std::make_shared<StartActivation>(platform::ActivationContext{id, ""}));
    const Window w = window(client);
    show_progress(run.handle, "Opening Orbel\xE2\x80\xA6", 0.2, 0.6);
    ASSERT_TRUE(eventually([&] { return client.viewable(w); }));
    if (newer) {
      EXPECT_TRUE(eventually([&] { return testing::active_window(client) == w; }));
    } else {
      // Denied the focus, the window is only marked for the user.
      EXPECT_TRUE(eventually([&] { return testing::demands_attention(client, w); }));
      EXPECT_EQ(testing::active_window(client), other);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Managers, UiWindowManaged,
                         ::testing::Values(WindowManagerKind::kOpenbox, WindowManagerKind::kMetacity),
                         [](const auto& param) { return std::string(testing::window_manager_name(param.param)); });

// The desktop shows a start as under way until its first window is up: the
// launcher's first window names the start's id, and once it is up the
// launcher ends that start; a later show names no id.
TEST_F(UiWindow, TheFirstWindowCarriesTheStartsIdAndEndsItsStartOnceUp) {
  XClient client(x.display());
  XSelectInput(client.dpy(), client.root(), PropertyChangeMask);
  const std::string id = "desk-4-host-Orbel-0_TIME1000";
  auto start = std::make_shared<StartActivation>(platform::ActivationContext{id, "tok"});
  UiRun run(root, {}, start);
  const Window w = window(client);
  const Atom startup_id = XInternAtom(client.dpy(), "_NET_STARTUP_ID", False);
  std::map<Window, std::string> partial;
  std::vector<std::string> ended;
  auto gather = [&] {
    for (std::string& m : testing::startup_messages(client, partial)) ended.push_back(std::move(m));
    return !ended.empty();
  };
  EXPECT_FALSE(gather()) << "the hidden window ends no start";

  show_progress(run.handle, "Opening Orbel\xE2\x80\xA6", 0.2, 0.6);
  ASSERT_TRUE(eventually([&] { return client.viewable(w); }));
  EXPECT_EQ(client.text_property(w, startup_id), std::optional<std::string>(id));
  EXPECT_TRUE(eventually(gather));
  EXPECT_EQ(ended, std::vector<std::string>{"remove: ID=" + id}) << "the desktop's busy cursor stops";
  // The window used the id: an engine started now gets the token the window
  // could not use, and the next one an id of the launcher's own.
  EXPECT_EQ(start->for_engine(7, 1, true), (platform::ActivationContext{"", "tok"}));
  EXPECT_EQ(start->for_engine(7, 2, true), (platform::ActivationContext{"orbel-7-2_TIME1000", ""}));

  const auto shared = current_ui_window();
  ASSERT_NE(shared, nullptr);
  hide_launcher_window(*shared);
  ASSERT_TRUE(eventually([&] { return !client.viewable(w); }));
  // The id names a start that is over.
  EXPECT_TRUE(eventually([&] { return !client.text_property(w, startup_id).has_value(); }));
  show_launcher_window(*shared, false);
  ASSERT_TRUE(eventually([&] { return client.viewable(w); }));
  EXPECT_FALSE(client.text_property(w, startup_id));
  hide_launcher_window(*shared);
  ASSERT_TRUE(eventually([&] { return !client.viewable(w); }));
  show_launcher_window(*shared, true);
  ASSERT_TRUE(eventually([&] { return client.viewable(w); }));
  EXPECT_FALSE(client.text_property(w, startup_id)) << "the id names a start that is over";
}

TEST_F(UiWindow, ProgressShowsTheWindowOnceAndRunningHidesIt) {
  UiRun run(root);
  XClient client(x.display());
  const Window w = window(client);
  show_progress(run.handle, "Unpacking Orbel\xE2\x80\xA6", 0.2, 0.6);
  show_progress(run.handle, "Opening Orbel\xE2\x80\xA6", 0.6, 0.9);
  ASSERT_TRUE(eventually([&] { return client.viewable(w); }));
  const auto a = client.attributes(w);
  // The frame is drawn: the dark background at the corners.
  EXPECT_TRUE(eventually([&] { return client.pixel(a.x + 3, a.y + 3) == kDarkBackground; }));
  EXPECT_EQ(client.pixel(a.x + a.width - 4, a.y + a.height - 4), kDarkBackground);
  EXPECT_TRUE(window_shown_flag().load());

  show_running(run.handle);
  EXPECT_TRUE(eventually([&] { return !client.viewable(w); }));
  EXPECT_FALSE(window_shown_flag().load());
}

TEST_F(UiWindow, TheFirstVisibleFrameIsDrawn) {
  UiRun run(root);
  XClient client(x.display());
  const Window w = window(client);
  XSelectInput(client.dpy(), w, StructureNotifyMask);
  XSync(client.dpy(), False);
  const auto shown = current_ui_window();
  ASSERT_NE(shown, nullptr);
  const std::uint64_t frames_before = shown->frames_drawn.load();
  show_progress(run.handle, "Opening Orbel\xE2\x80\xA6", 0.2, 0.6);
  XEvent mapped{};
  ASSERT_TRUE(eventually([&] { return XCheckTypedWindowEvent(client.dpy(), w, MapNotify, &mapped) != 0; }));
  // Held still the moment it shows: the launcher can put nothing more on
  // the screen while the server is grabbed, so this is the first sight.
  XGrabServer(client.dpy());
  const std::uint64_t frames_at_map = shown->frames_drawn.load();
  const auto a = client.attributes(w);
  const std::vector<std::uint32_t> corners = {
      client.pixel(a.x + 3, a.y + 3), client.pixel(a.x + a.width - 4, a.y + 3),
      client.pixel(a.x + 3, a.y + a.height - 4), client.pixel(a.x + a.width - 4, a.y + a.height - 4)};
  XUngrabServer(client.dpy());
  XSync(client.dpy(), False);
  EXPECT_GT(frames_at_map, frames_before) << "the first frame is drawn before the window is mapped";
  for (std::uint32_t pixel : corners) EXPECT_EQ(pixel, kDarkBackground) << std::hex << pixel;
}

TEST_F(UiWindow, TheCloseBoxHidesTheWindowAndAnswersTheQuestionQuit) {
  std::promise<ChoiceAnswer> answered;
  UiRun run(root, [&](UiHandle& handle) {
    ChoiceQuestion question{"Orbel can't start", "boom", {"a line"}, 0};
    answered.set_value(ask_choice(handle, question));
  });
  XClient client(x.display());
  const Window w = window(client);
  ASSERT_TRUE(eventually([&] { return client.viewable(w); }));
  client.ask_to_close(w);
  EXPECT_EQ(answer_of(answered), ChoiceAnswer::kQuit);
  EXPECT_TRUE(eventually([&] { return !client.viewable(w); }));
  EXPECT_FALSE(window_shown_flag().load());
}

TEST_F(UiWindow, AStopRequestAnswersTheQuestionQuit) {
  std::promise<ChoiceAnswer> answered;
  UiRun run(root, [&](UiHandle& handle) {
    answered.set_value(ask_choice(handle, ChoiceQuestion{"Orbel can't start", "boom", {}, 0}));
  });
  XClient client(x.display());
  ASSERT_TRUE(eventually([&] { return client.viewable(window(client)); }));
  request_stop();
  EXPECT_EQ(answer_of(answered), ChoiceAnswer::kQuit);
}

TEST_F(UiWindow, TheDetailsAreCopiedToTheClipboard) {
  std::promise<ChoiceAnswer> answered;
  UiRun run(root, [&](UiHandle& handle) {
    ChoiceQuestion question{"Orbel can't start", "boom", {"engine: first line", "engine: second line"}, 0};
    answered.set_value(ask_choice(handle, question));
  });
  XClient client(x.display());
  const Window w = window(client);
  // "Details" under the button opens the panel; Ctrl+C there copies. The
  // window maps before its first frame, and a click before that frame
  // finds nothing under it. (The screen's slide-in keeps the link over the
  // point once it got there.)
  ASSERT_TRUE(eventually([&] { return client.viewable(w) && drawn_control_at(190, 404) == kDetailsLink; }));
  client.click(w, 190, 404);
  client.key(w, XK_c, ControlMask);
  ASSERT_TRUE(eventually([&] { return count_of(log(), "ui: copied the last error") > 0; })) << log();
  const auto text = client.clipboard();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("engine: first line"), std::string::npos) << *text;
  EXPECT_NE(text->find("engine: second line"), std::string::npos) << *text;
  client.ask_to_close(w);
  EXPECT_EQ(answer_of(answered), ChoiceAnswer::kQuit);
}

TEST_F(UiWindow, CopiedDetailsOutliveTheLauncherWhenAClipboardManagerRuns) {
  using Reads = testing::ClipboardManager::Reads;
  struct Case {
    const char* name;
    Reads reads;
    bool taken_by_another;  // another program owns the clipboard by the end
  };
  for (const Case& c : {Case{"the manager asks target by target", Reads::kOneByOne, false},
                        Case{"the manager asks with MULTIPLE", Reads::kMultiple, false},
                        Case{"another program took the clipboard since", Reads::kOneByOne, true}}) {
    SCOPED_TRACE(c.name);
    clear_stop_request_for_tests();  // the last case's end asked for a stop
    testing::ClipboardManager manager(x.display(), c.reads);
    ASSERT_TRUE(manager.running());
    XClient client(x.display());
    const std::size_t copies_before = count_of(log(), "ui: copied the last error");
    {
      std::promise<ChoiceAnswer> answered;
      UiRun run(root, [&](UiHandle& handle) {
        ChoiceQuestion question{"Orbel can't start", "boom", {"engine: first line", "engine: second line"}, 0};
        answered.set_value(ask_choice(handle, question));
        // What the worker does before it ends the process.
        keep_clipboard_for_exit();
      });
      const Window w = window(client);
      ASSERT_TRUE(eventually([&] { return client.viewable(w) && drawn_control_at(190, 404) == kDetailsLink; }));
      client.click(w, 190, 404);
      client.key(w, XK_c, ControlMask);
      ASSERT_TRUE(eventually([&] { return count_of(log(), "ui: copied the last error") > copies_before; })) << log();
      if (c.taken_by_another) {
        const Window other = XCreateSimpleWindow(client.dpy(), client.root(), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(client.dpy(), XInternAtom(client.dpy(), "CLIPBOARD", False), other, CurrentTime);
        XSync(client.dpy(), False);
      }
      client.ask_to_close(w);
      EXPECT_EQ(answer_of(answered), ChoiceAnswer::kQuit);
      run.finish();  // the launcher's connection to the display ends here
    }
    if (c.taken_by_another) {
      EXPECT_EQ(manager.asked(), 0) << "only a clipboard the launcher owns is handed over";
      continue;
    }
    EXPECT_EQ(manager.saved(), 1);
    XClient paster(x.display());
    const auto text = paster.clipboard();
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("engine: first line"), std::string::npos) << *text;
    EXPECT_NE(text->find("engine: second line"), std::string::npos) << *text;
  }
}

TEST_F(UiWindow, ASecondStartHandsOverItsLinkAndShowsTheWindow) {
  UiRun run(root);
  XClient client(x.display());
  const Window w = window(client);
  forward_to_running_launcher(root, {"pelora://open/thing", "PELORA://Upper/Case"});
  EXPECT_TRUE(eventually([&] { return client.viewable(w); })) << log();
  const std::string l = log();
  EXPECT_EQ(count_of(l, "launcher: another launcher owns " + root.string() + "; showed its window"), 1u) << l;
  EXPECT_EQ(count_of(l, "ui: Orbel was opened again with 1 pelora:// link\n"), 1u) << l;
  EXPECT_EQ(count_of(l, "ui: another launcher asked for the window"), 1u) << l;
  EXPECT_EQ(count_of(l, "didn't take"), 0u) << "both links were taken; the upper-case one is filtered later";
  auto taken = take_pending_activation(true);
  ASSERT_TRUE(taken && taken->link);
  EXPECT_EQ(*taken->link, "pelora://open/thing");
}

TEST_F(UiWindow, ASecondStartWhileTheEngineRunsLeavesHowItMayComeForwardForTheEngine) {
  UiRun run(root);
  XClient client(x.display());
  const Window w = window(client);
  set_engine_running(true);
  struct Case {
    const char* what;
    platform::ActivationContext activation;
    std::string token;
  };
  const Case cases[] = {
      {"a startup id and a token: the startup id", {"desk-1-h-Orbel-0_TIME5", "tok"}, "desk-1-h-Orbel-0_TIME5"},
      {"a token only", {"", "tok"}, "tok"},
      {"neither", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forward_to_running_launcher(root, {}, {}, c.activation);
    std::optional<TakenActivation> taken;
    ASSERT_TRUE(eventually([&] { return (taken = take_pending_activation(false)).has_value(); })) << log();
    EXPECT_EQ(taken->token, c.token);
  }
  const std::string l = log();
  EXPECT_EQ(count_of(l, "ui: Orbel was opened again; bringing it forward (with its activation token)\n"), 2u) << l;
  EXPECT_EQ(count_of(l, "ui: Orbel was opened again; bringing it forward\n"), 1u) << l;
  EXPECT_FALSE(client.viewable(w));
}

TEST_F(UiWindow, ALinkTheWindowRefusesIsReported) {
  UiRun run(root);
  XClient client(x.display());
  window(client);
  forward_to_running_launcher(root, {"pelora://bad\x01link"});
  EXPECT_EQ(count_of(log(), "launcher: the running launcher didn't take the pelora:// link"), 1u) << log();
}

TEST_F(UiWindow, WithoutADisplayTheWorkerRunsOnThisThreadAndQuestionsAnswerQuit) {
  ::unsetenv("DISPLAY");
  LaunchContext context;
  context.layout.root = root;
  std::thread::id worker_thread;
  ChoiceAnswer answer = ChoiceAnswer::kStart;
  bool enabled = true;
  run_ui_thread(std::move(context), [&](LaunchContext worker) {
    worker_thread = std::this_thread::get_id();
    UiHandle handle = start_ui(worker.layout.root);
    enabled = handle.enabled();
    answer = ask_choice(handle, ChoiceQuestion{"t", "m", {}, 0});
  });
  EXPECT_EQ(worker_thread, std::this_thread::get_id());
  EXPECT_FALSE(enabled);
  EXPECT_EQ(answer, ChoiceAnswer::kQuit);
  EXPECT_EQ(count_of(log(), "; running without windows"), 1u);
  EXPECT_EQ(count_of(log(), "ui: no display (DISPLAY is not set); running without windows"), 1u);
}

TEST_F(UiWindow, ALostDisplaySetsTheStopFlagInsteadOfEndingTheProcess) {
  UiRun run(root, [](UiHandle&) {});
  XClient* client = new XClient(x.display());
  window(*client);
  delete client;
  x.stop();
  EXPECT_TRUE(eventually([] { return stop_requested(); }));
  EXPECT_TRUE(eventually([&] { return count_of(log(), "ui: the connection to the display was lost") == 1; }));
}

}  // namespace
}  // namespace orbel
