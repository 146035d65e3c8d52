#pragma once
// The UI thread and the launcher's one window: it paints the view, turns
// input into view calls, and serves the messages that other threads post to
// it (theme, show and hide, clipboard copy, a second start's activation) and
// the links a second start hands over.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/launcher_main.hpp"
#include "platform/window.hpp"

struct UiState;

namespace orbel {

inline constexpr const char* kLauncherWindowTitle = "Orbel";
inline constexpr const char* kLauncherRootProperty = "PeloraLauncherRoot";
inline constexpr std::size_t kMaxReceivedLinks = 16;
inline constexpr std::uint64_t kAnimationFrameMs = 30;
inline constexpr float kWheelLines = 3;
inline constexpr float kWheelLineDip = 16;
// A guard only: the window's own wait for the clipboard manager is shorter.
inline constexpr std::chrono::milliseconds kKeepClipboardGuard{5000};

// What other threads post to the window.
enum class WindowMessage : std::uint8_t { kTheme, kShow, kCopy, kActivate, kRepaint, kKeepClipboard };

struct PostedMessage {
  WindowMessage what = WindowMessage::kRepaint;
  std::uint32_t wparam = 0;
  std::uint32_t lparam = 0;
  // For a show with activation: whom it answers.
  platform::ActivationCause activation{};
};

// What the window shares with the threads that feed it; everything starts
// empty. Each window has its own, made when the window is.
struct UiWindowShared {
  std::atomic<UiState*> view{nullptr};
  // Guards every call into the view, on every thread; held alone.
  std::mutex ui_lock;
  std::atomic<bool> anim_timer_on{false};
  std::atomic<bool> window_closed{false};
  // How this start may come forward: its first show carries the start's
  // startup id, and the user's input in the window times later starts.
  // Null: the start had none to share.
  std::shared_ptr<StartActivation> start_activation;
  // Frames copied to the window, for measuring the animation's cost.
  std::atomic<std::uint64_t> frames_drawn{0};

  std::mutex links_mutex;
  std::vector<std::string> received_links;

  std::mutex error_mutex;
  std::string last_error;

  // Set while the window exists; posting goes through it.
  std::mutex post_mutex;
  std::vector<PostedMessage> posted;
  std::shared_ptr<platform::WindowWaker> waker;
  // Clipboard hand-overs done, so a caller waits for its own.
  std::condition_variable clipboard_kept;
  std::uint64_t clipboard_keeps = 0;

  // Counts input handed to the view and closes of the window, so the
  // window-action thread wakes when there may be something for it.
  std::mutex input_mutex;
  std::condition_variable_any input_seen;
  std::uint64_t input_count = 0;
};

// The state of the window this process shows, while run_ui_thread shows
// one; null otherwise.
std::shared_ptr<UiWindowShared> current_ui_window();

// False when the window is gone; the message is then dropped.
bool post_window_message(UiWindowShared& shared, PostedMessage message);

// Posts a show request: activated or not, and minimised without activation
// while a quiet launch mode is set. Nothing happens without a window. The
// first show of the launcher's own (not a second start's) carries the
// start's startup id, and comes forward with it.
void show_launcher_window(UiWindowShared& shared, bool activate, platform::ActivationCause cause = {});
void hide_launcher_window(UiWindowShared& shared);

// Replaces the text waiting to go on the clipboard and posts the copy.
void set_last_error_text(UiWindowShared& shared, const std::string& text);

// Before the process ends: has the window hand what it put on the
// clipboard to the desktop's clipboard manager, so it can still be pasted,
// and waits until that is done (bounded). Nothing without a window.
void keep_clipboard_for_exit();

// The worker's body: gets the start's context, returns only when it does not
// end the process itself.
using WorkerBody = std::function<void(LaunchContext)>;

// Makes the window and runs the UI loop on this thread, with `worker` on a
// thread of its own; without a window, runs `worker` on this thread. Returns
// when the worker returned.
void run_ui_thread(LaunchContext context, const WorkerBody& worker);

// The window procedure's input handling, on the UI thread: one event into
// the view. True when the window needs a repaint.
bool handle_window_event(UiWindowShared& shared, const platform::WindowEvent& event, int dpi, double now);

// The key kind the view takes for a key, or -1 for keys it does not take.
int view_key_kind(const platform::WindowEvent& event);

}  // namespace orbel
