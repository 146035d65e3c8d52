/*
 * Runs the launcher window on the calling thread while a worker thread does the start. Other
 * threads reach the window by appending a message to the shared state under post_mutex and waking
 * the loop. Each turn of the loop waits, passes input to the view, handles the posted messages,
 * serves second starts, steps the animation and paints if something changed. The shared state may
 * outlive the window, and its waker tells whether a loop is still there to post to. When no window
 * can be opened, the worker runs on the calling thread.
 */
#include "ui/ui_window.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/options.hpp"
#include "core/pending_activation.hpp"
#include "core/quiet_mode.hpp"
#include "core/single_instance.hpp"
#include "core/time.hpp"
#include "platform/launcher_window.hpp"
#include "ui/launcher_icon.hpp"
#include "ui/view_draw.hpp"
#include "view/view.h"

namespace orbel {
namespace {

constexpr Rgba kNoViewBackground{0.114f, 0.11f, 0.114f, 1.0f};
constexpr const char* kGroupName = "Orbel";
constexpr std::uint32_t kShowMinimised = 2;

// The count goes up under the mutex, so a waiter that compares counts under it can't miss input
// arriving between its check and its wait.
void note_input(UiWindowShared& shared) {
  {
    std::lock_guard lock(shared.input_mutex);
    ++shared.input_count;
  }
  shared.input_seen.notify_all();
}

// Swaps the whole list out, so each link goes to one caller only.
std::vector<std::string> take_received_links(UiWindowShared& shared) {
  std::lock_guard lock(shared.links_mutex);
  return std::exchange(shared.received_links, {});
}

bool receive_link(UiWindowShared& shared, const std::string& link) {
  if (!is_pelora_link(link)) return false;
  std::lock_guard lock(shared.links_mutex);
  // A full list drops the link but still takes it, as the sender expects.
  if (shared.received_links.size() < kMaxReceivedLinks) shared.received_links.push_back(link);
  return true;
}

// What the application may come forward with: the startup id, which the
// desktop times and which X11 programs take, else the activation token.
std::optional<std::string> engine_token(const platform::ActivationContext& context) {
  if (!context.startup_id.empty()) return context.startup_id;
  if (!context.activation_token.empty()) return context.activation_token;
  return std::nullopt;
}

// Reached from the window server and from a posted kActivate; the latter brings an empty context,
// so engine_token then gives nothing.
void activate_from_second_start(UiWindowShared& shared, std::uint32_t flag,
                                const platform::ActivationContext& context) {
  // The links are taken before, and the focus request made after, the
  // links' mutex is held: never both.
  std::vector<std::string> links = take_received_links(shared);
  on_focus_request(flag == 1, engine_token(context), links,
                   [&] { show_launcher_window(shared, true, {true, context.startup_id}); });
  // Letting the engine's processes take the foreground has no counterpart
  // here: focus is the window manager's.
}

// Everything the loop keeps between turns.
class UiLoop {
 public:
  UiLoop(UiWindowShared& shared, platform::AppWindow& window, platform::LauncherWindowServer* server,
         const std::atomic<bool>& done)
      : shared_(shared), window_(window), server_(server), done_(done) {}

  // Until the worker is done or the display is gone; false for the latter.
  bool run() {
    const platform::WindowMessageHandlers handlers{
        [this](const std::string& link) { return receive_link(shared_, link); },
        [this](std::uint32_t flag, const platform::ActivationContext& context) {
          activate_from_second_start(shared_, flag, context);
        }};
    // The worker sets this flag before it wakes the loop, so the turn that follows its wake finds
    // the flag set.
    while (!done_.load()) {
      const auto handles = server_ ? server_->handles() : std::vector<platform::NativeHandle>{};
      auto wait = window_.wait(timeout(), handles);
      if (wait.lost) return false;
      const double now = seconds_since_start();
      for (const auto& event : wait.events) {
        if (event.kind == platform::WindowEvent::Kind::kCloseAsked) {
          close_window();
        } else if (handle_window_event(shared_, event, window_.dpi(), now)) {
          dirty_ = true;
        }
      }
      if (wait.exposed) dirty_ = true;
      // Handling a message may post another, such as the show an activation asks for; that one
      // lands in the fresh list and waits for the next turn.
      for (const PostedMessage& message : take_posted()) handle_posted(message);
      if (server_) server_->serve(handlers);
      tick(now);
      // While the window is hidden dirty_ stays set, so the paint is put off and not lost.
      if (dirty_ && window_.visible()) paint(seconds_since_start());
    }
    return true;
  }

 private:
  // Gives no value when neither open connections nor the animation need a turn. A frame 16.4 ms
  // away gives 16 ms (16.4 + 0.5, cut to a whole number); one that is 5 ms late gives 0, not a
  // negative wait.
  std::optional<std::chrono::milliseconds> timeout() const {
    // Stalled second-start connections are dropped on a later turn.
    std::optional<std::chrono::milliseconds> limit;
    if (server_ && server_->handles().size() > 1) limit = std::chrono::milliseconds(1000);
    if (!ticking_) return limit;
    const auto until = std::chrono::milliseconds(
        std::max<std::int64_t>(0, static_cast<std::int64_t>((next_tick_ - seconds_since_start()) * 1000.0 + 0.5)));
    return limit ? std::min(*limit, until) : until;
  }

  // Taken out under the lock and handled after it is released: the handlers may post themselves,
  // which locks post_mutex again.
  std::vector<PostedMessage> take_posted() {
    std::lock_guard lock(shared_.post_mutex);
    return std::exchange(shared_.posted, {});
  }

  // The animation timer: a repaint every frame while visible; a hidden
  // window stops it.
  void tick(double now) {
    if (!ticking_ || now < next_tick_) return;
    if (window_.visible()) {
      dirty_ = true;
      next_tick_ += kAnimationFrameMs / 1000.0;
      // Frames are normally counted from the last due time, which keeps an even pace. If one was
      // due at 10.0 s and it is now 12.0 s, so that 10.0 plus one frame is still past, the count
      // restarts at 12.0 instead of running a burst of late frames.
      if (next_tick_ < now) next_tick_ = now + kAnimationFrameMs / 1000.0;
    } else {
      stop_timer();
    }
  }

  // Both flags must change together: with anim_timer_on left set, paint would take the timer for
  // running and not start it again.
  void stop_timer() {
    ticking_ = false;
    shared_.anim_timer_on.store(false);
  }

  // Closing only hides the window; the loop goes on until the worker is done. The flag is set
  // before note_input wakes the waiters, so they find it when they look.
  void close_window() {
    shared_.window_closed.store(true);
    window_.show(platform::WindowShow::kHide, {});
    note_input(shared_);
  }

  void paint(double now) {
    dirty_ = false;
    bool animating = false;
    {
      // Held through the whole paint, so that input handling and others who take this lock can't
      // change the view half-way through a frame. Without a view only the plain background is
      // drawn and no animation is asked for.
      std::lock_guard lock(shared_.ui_lock);
      UiState* view = shared_.view.load();
      const Rgba background = view != nullptr ? ui_background_color(view) : kNoViewBackground;
      animating = window_.paint(color_of(background), [view, now](platform::DrawSurface& surface) {
        const DrawOps ops = view_draw_ops(surface);
        return view != nullptr && ui_paint(view, &ops, now) != 0;
      });
    }
    shared_.frames_drawn.fetch_add(1, std::memory_order_relaxed);
    // The timer starts with the first animating frame only. While it runs, next_tick_ is left to
    // tick, which keeps the pace.
    if (animating && !shared_.anim_timer_on.exchange(true)) {
      ticking_ = true;
      next_tick_ = now + kAnimationFrameMs / 1000.0;
    } else if (!animating && shared_.anim_timer_on.load()) {
      stop_timer();
    }
  }

  void apply_theme() {
    {
      std::lock_guard lock(shared_.ui_lock);
      if (UiState* view = shared_.view.load()) ui_set_dark(view, 1);
    }
    dirty_ = true;
  }

  void handle_posted(const PostedMessage& message) {
    switch (message.what) {
      case WindowMessage::kTheme:
        apply_theme();
        break;
      case WindowMessage::kShow:
        show(message);
        break;
      case WindowMessage::kCopy:
        copy_last_error();
        break;
      case WindowMessage::kActivate:
        activate_from_second_start(shared_, message.wparam, {});
        break;
      case WindowMessage::kRepaint:
        dirty_ = true;
        break;
      case WindowMessage::kKeepClipboard:
        keep_clipboard();
        break;
    }
  }

  void show(const PostedMessage& message) {
    using platform::WindowShow;
    // wparam is 0 to hide and 1 to show. For a show, lparam is 0 for no activation, 1 for
    // activation and 2 for minimised; a startup id turns 0 into an activation too.
    if (message.wparam == 0) {
      window_.show(WindowShow::kHide, {});
      return;
    }
    if (message.lparam == kShowMinimised) {
      // A window that is already visible is left as it is, so a quiet show doesn't minimise it.
      if (!window_.visible()) {
        paint(seconds_since_start());
        window_.show(WindowShow::kShowMinimisedNoActivate, {});
      }
      return;
    }
    // The start's own id shows the window that the user just asked for.
    const bool activate = message.lparam != 0 || window_.minimised() || !message.activation.startup_id.empty();
    // The frame is drawn before the window appears, so the window shows it
    // as soon as it is uncovered and never an empty window first.
    if (!window_.visible()) paint(seconds_since_start());
    if (activate) {
      window_.show(WindowShow::kShowActivate, message.activation);
    } else {
      window_.show(WindowShow::kShowNoActivate, {});
    }
    // The early paint cleared this; setting it again gives the window a fresh frame later in the
    // same turn, once it is visible.
    dirty_ = true;
  }

  // Takes the text away as it reads it: after two quick requests the first message copies the
  // newer text and the second finds nothing to do.
  void copy_last_error() {
    std::string text;
    {
      std::lock_guard lock(shared_.error_mutex);
      text = std::exchange(shared_.last_error, {});
    }
    if (text.empty()) return;
    if (window_.set_clipboard(std::move(text))) log_line("ui: copied the last error");
  }

  // The count changes under the mutex that keep_clipboard_for_exit waits with, and only after the
  // window has done its part, so the waiter neither misses it nor goes on too early.
  void keep_clipboard() {
    window_.keep_clipboard();
    {
      std::lock_guard lock(shared_.post_mutex);
      ++shared_.clipboard_keeps;
    }
    shared_.clipboard_kept.notify_all();
  }

  UiWindowShared& shared_;
  platform::AppWindow& window_;
  // Null when listening failed; the window then runs without hearing from second starts.
  platform::LauncherWindowServer* server_;
  const std::atomic<bool>& done_;
  bool dirty_ = false;
  // The animation timer's next frame, while it runs.
  bool ticking_ = false;
  // In seconds on the clock of seconds_since_start; read only while ticking_ is set.
  double next_tick_ = 0;
};

}  // namespace

namespace {

// The window this process shows, published by run_ui_thread while it runs.
struct CurrentWindow {
  // Guards the pointer alone; the state behind it has mutexes of its own.
  std::mutex mutex;
  std::shared_ptr<UiWindowShared> shared;
};

CurrentWindow& current_window() {
  static CurrentWindow current;
  return current;
}

void publish_window(std::shared_ptr<UiWindowShared> shared) {
  auto& current = current_window();
  std::lock_guard lock(current.mutex);
  current.shared = std::move(shared);
}

}  // namespace

// The caller shares ownership, so the state stays valid even if the window ends right afterwards;
// a post to it then returns false.
std::shared_ptr<UiWindowShared> current_ui_window() {
  auto& current = current_window();
  std::lock_guard lock(current.mutex);
  return current.shared;
}

// Without a waker no loop would take the message, so it is refused instead of queued. The waker is
// copied under the lock and used after it: the copy keeps it alive if the window ends meanwhile,
// and the woken loop doesn't run into a mutex still held here.
bool post_window_message(UiWindowShared& shared, PostedMessage message) {
  std::shared_ptr<platform::WindowWaker> waker;
  {
    std::lock_guard lock(shared.post_mutex);
    if (!shared.waker) return false;
    shared.posted.push_back(message);
    waker = shared.waker;
  }
  waker->wake();
  return true;
}

void show_launcher_window(UiWindowShared& shared, bool activate, platform::ActivationCause cause) {
  const bool quiet = quiet_mode().has_value();
  // Taken as the show is posted, so an engine started after it never gets
  // the id too.
  if (!quiet && !cause.second_start && shared.start_activation) {
    // Skipped for a quiet show, which takes no focus, and for a second start, whose cause carries
    // its own id. An empty id leaves the cause as it came.
    if (std::string id = shared.start_activation->take_for_window(); !id.empty()) cause.startup_id = std::move(id);
  }
  // Quiet mode wins over `activate`: even a show that asks for focus becomes kShowMinimised.
  const std::uint32_t mode = quiet ? kShowMinimised : (activate ? 1u : 0u);
  post_window_message(shared, {WindowMessage::kShow, 1, mode, std::move(cause)});
}

void hide_launcher_window(UiWindowShared& shared) { post_window_message(shared, {WindowMessage::kShow, 0, 0}); }

// The text is stored before the message is posted, since the loop reads it when the message
// arrives and would otherwise find the old text or none.
void set_last_error_text(UiWindowShared& shared, const std::string& text) {
  {
    std::lock_guard lock(shared.error_mutex);
    shared.last_error = text;
  }
  post_window_message(shared, {WindowMessage::kCopy, 0, 0});
}

// Blocks until the window's thread has kept the clipboard, the window is gone or
// kKeepClipboardGuard has passed. On the window's own thread it would hold up the very loop it
// waits for.
void keep_clipboard_for_exit() {
  const std::shared_ptr<UiWindowShared> window = current_ui_window();
  if (!window) return;
  auto& shared = *window;
  std::unique_lock lock(shared.post_mutex);
  if (!shared.waker) return;
  // Noted under the lock that is then held until the wait begins, so the loop can't raise the
  // count unseen. With 3 noted, the wait ends once the loop has made it 4.
  const std::uint64_t done_before = shared.clipboard_keeps;
  shared.posted.push_back({WindowMessage::kKeepClipboard, 0, 0});
  shared.waker->wake();
  // A window that goes away meanwhile keeps nothing more.
  shared.clipboard_kept.wait_for(lock, kKeepClipboardGuard,
                                 [&] { return shared.clipboard_keeps != done_before || !shared.waker; });
}

// Returns -1 for a key the view has no use for, which includes C without Ctrl.
int view_key_kind(const platform::WindowEvent& event) {
  using platform::WindowKey;
  switch (event.key) {
    case WindowKey::kTab:
      return UI_KEY_TAB;
    case WindowKey::kEnter:
      return UI_KEY_ENTER;
    case WindowKey::kEscape:
      return UI_KEY_ESCAPE;
    case WindowKey::kSpace:
      return UI_KEY_SPACE;
    case WindowKey::kLetterC:
      return event.ctrl ? UI_KEY_COPY : -1;
    case WindowKey::kOther:
      break;
  }
  return -1;
}

bool handle_window_event(UiWindowShared& shared, const platform::WindowEvent& event, int dpi, double now) {
  using Kind = platform::WindowEvent::Kind;
  // Turns pixels into the view's units of 96 to the inch: at 192 dpi the scale is 0.5, so pixel
  // 300 becomes 150. A dpi of zero or less counts as 1 to keep the division valid.
  const float scale = 96.0f / static_cast<float>(dpi > 0 ? dpi : 1);
  const float x = static_cast<float>(event.x) * scale;
  const float y = static_cast<float>(event.y) * scale;
  // What the user does in the window times the next start they ask for.
  if (event.time != 0 && shared.start_activation) shared.start_activation->note_input(event.time);
  // The 0 for other kinds of event only lets them past the next test. A key without a use ends
  // there, with no redraw and no count as input, though its time has already been noted.
  const int key = event.kind == Kind::kKey ? view_key_kind(event) : 0;
  if (key < 0) return false;

  bool redraw = false;
  {
    std::lock_guard lock(shared.ui_lock);
    UiState* view = shared.view.load();
    if (view == nullptr) return false;
    switch (event.kind) {
      case Kind::kPointerMove:
        ui_pointer_move(view, x, y, now);
        break;
      case Kind::kPointerLeave:
        ui_pointer_leave(view, now);
        break;
      case Kind::kButtonDown:
        ui_pointer_down(view, x, y, now);
        break;
      case Kind::kButtonUp:
        ui_pointer_up(view, x, y, now);
        break;
      case Kind::kWheel:
        // The sign is turned: one positive notch scrolls by minus kWheelLines times kWheelLineDip.
        ui_scroll(view, x, y, -static_cast<float>(event.wheel_notches) * kWheelLines * kWheelLineDip, now);
        break;
      case Kind::kKey:
        ui_key(view, key, event.shift ? 1 : 0, now);
        break;
      // The loop handles a close request before it would call this function; the case returns
      // without counting as input.
      case Kind::kCloseAsked:
        return false;
    }
    redraw = ui_needs_redraw(view) != 0;
  }
  // Called once ui_lock is released, so a waiter it wakes can take that lock at once and the two
  // mutexes are never nested here.
  note_input(shared);
  return redraw;
}

void run_ui_thread(LaunchContext context, const WorkerBody& worker) {
  const std::uint32_t root_id = root_window_id(context.layout.root.string());
  platform::WindowSpec spec;
  spec.title = kLauncherWindowTitle;
  spec.class_name = std::string(platform::kLauncherWindowClass);
  spec.group_name = kGroupName;
  spec.width_dip = kViewWidth;
  spec.height_dip = kViewHeight;
  spec.background = color_of(kNoViewBackground);
  spec.root_property = kLauncherRootProperty;
  spec.root_id = root_id;
  spec.icon = launcher_window_icon();
  spec.report = [](const std::string& text) { log_line(text); };

  auto opened = platform::open_app_window(spec);
  if (!opened) {
    if (opened.error().no_display) {
      log_line("ui: no display (" + opened.error().error.text + "); running without windows");
    } else {
      log_line("ui: could not create the window (error " + std::to_string(opened.error().error.code) +
               "); running without windows");
    }
    // The context is still whole here, as it is moved only on the path that is taken. No window
    // gets published, so current_ui_window gives null throughout the worker's run.
    worker(std::move(context));
    return;
  }
  platform::AppWindow& window = **opened;

  std::unique_ptr<platform::LauncherWindowServer> server;
  if (auto listening = platform::serve_launcher_window({context.layout.root, root_id})) {
    server = std::move(*listening);
  } else {
    log_line("ui: a second start can't reach this window: " + listening.error().text);
  }

  // Each window starts from a state of its own; a bridge that outlives the
  // window keeps it, with nothing left to post to.
  const auto window_state = std::make_shared<UiWindowShared>();
  auto& shared = *window_state;
  shared.start_activation = context.start_activation;
  const auto waker = window.waker();
  {
    std::lock_guard lock(shared.post_mutex);
    shared.waker = waker;
  }
  // Published only once the waker is in place, so whoever finds the window can post to it at once.
  publish_window(window_state);

  // Declared outside the block below because the worker thread, joined at the end of that block,
  // still writes to it.
  std::atomic<bool> worker_done{false};
  bool display_lost = false;
  {
    std::jthread worker_thread([&worker, &worker_done, waker, context = std::move(context)]() mutable {
      worker(std::move(context));
      worker_done.store(true);
      waker->wake();
    });
    UiLoop loop(shared, window, server.get(), worker_done);
    display_lost = !loop.run();
    if (display_lost) {
      log_line("ui: the connection to the display was lost");
      // The worker is still running and the end of this block joins it. Without the request this
      // thread would wait for the whole run to finish by itself.
      request_stop();
    }
    {
      std::lock_guard lock(shared.post_mutex);
      // From here on posts are refused, and messages the loop hadn't taken are dropped with the
      // list.
      shared.waker.reset();
      shared.posted.clear();
    }
    // Comes after the waker is reset: a thread in keep_clipboard_for_exit wakes, sees that the
    // waker is gone and stops waiting before its time limit.
    shared.clipboard_kept.notify_all();
    publish_window(nullptr);
  }
}

}  // namespace orbel
