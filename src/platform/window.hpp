#pragma once
// The launcher's own window on the desktop: made hidden, shown and hidden on
// request, painted from a back buffer with one copy per frame, its input
// handed out as events. Every call except through the waker belongs to the
// thread that opened the window.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/draw.hpp"
#include "platform/handle.hpp"
#include "platform/icon_image.hpp"

namespace orbel::platform {

enum class WindowShow : std::uint8_t {
  kHide,
  kShowNoActivate,
  kShowActivate,
  kShowMinimisedNoActivate,
};

enum class WindowKey : std::uint8_t { kOther, kTab, kEnter, kEscape, kSpace, kLetterC };

struct WindowEvent {
  enum class Kind : std::uint8_t {
    kPointerMove,
    kPointerLeave,
    kButtonDown,  // the main button; the window holds the pointer until its release
    kButtonUp,
    kWheel,
    kKey,
    kCloseAsked,  // the close box
  };
  Kind kind = Kind::kPointerMove;
  int x = 0;  // client pixels
  int y = 0;
  int wheel_notches = 0;  // positive: turned away from the user
  WindowKey key = WindowKey::kOther;
  bool shift = false;
  bool ctrl = false;
  // The window system's time of a button press or key press; 0 for others.
  std::uint32_t time = 0;
};

// Why the window is shown with activation, which decides the time its
// request to the window manager carries. A show that answers a start (this
// launcher's own, on its first show, or a second start) with a startup id
// takes the time in that id, names the id on the window and ends that start
// on the desktop once the window is up; a second start without one takes
// the server's time of now; the launcher's own later needs take the time of
// the last input the window had.
struct ActivationCause {
  bool second_start = false;
  std::string startup_id;
};

struct WindowSpec {
  std::string title;
  std::string class_name;
  std::string group_name;  // the desktop's name for the program's windows
  int width_dip = 0;
  int height_dip = 0;
  // What the window shows where no frame was drawn yet.
  Color background{0, 0, 0, 1};
  // Published on the window for other programs of the same user.
  std::string root_property;
  std::uint32_t root_id = 0;
  // The icon the desktop shows for the window.
  WindowIcon icon;
  // Told about errors that the window system reports and that are passed over.
  std::function<void(const std::string&)> report;
};

struct WindowOpenFailure {
  bool no_display = false;  // no window system to talk to at all
  Error error;              // why the window could not be made
};

// Wakes the window's wait from any thread; safe to keep after the window is gone.
class WindowWaker {
 public:
  virtual ~WindowWaker() = default;
  virtual void wake() = 0;
};

// What one wait ended with.
struct WindowWait {
  std::vector<WindowEvent> events;
  // The window needs painting (uncovered, shown).
  bool exposed = false;
  // Handles of `also` that are ready to read.
  std::vector<NativeHandle> ready;
  // The connection to the window system is gone for good.
  bool lost = false;
};

class AppWindow {
 public:
  virtual ~AppWindow() = default;

  // Dots per inch of the window's screen, at least 96.
  virtual int dpi() const = 0;
  virtual int width() const = 0;  // client pixels
  virtual int height() const = 0;

  // `cause` counts with kShowActivate only.
  virtual void show(WindowShow how, const ActivationCause& cause) = 0;
  virtual bool visible() const = 0;
  virtual bool minimised() const = 0;

  // One frame: the back buffer is cleared to `background`, scaled to DIP and
  // handed to `draw`, then copied to the window. Returns what `draw` returned.
  virtual bool paint(Color background, const std::function<bool(DrawSurface&)>& draw) = 0;

  // Offers `text` on the clipboard; false when the window could not own it.
  virtual bool set_clipboard(std::string text) = 0;

  // Hands what the window offers on the clipboard to the desktop's
  // clipboard manager, when one runs and the window still owns the
  // clipboard, so it can be pasted after the process ends. Waits a bounded
  // time for the manager.
  virtual void keep_clipboard() = 0;

  virtual std::shared_ptr<WindowWaker> waker() = 0;

  // Waits for input, a wake, the timeout or one of `also` to be readable.
  // None: no time limit.
  virtual WindowWait wait(std::optional<std::chrono::milliseconds> timeout,
                          std::span<const NativeHandle> also) = 0;
};

// Opens the window system and makes the hidden window, centred on the screen
// under the pointer, `spec`'s size scaled by the screen's DPI, not resizable.
std::expected<std::unique_ptr<AppWindow>, WindowOpenFailure> open_app_window(const WindowSpec& spec);

}  // namespace orbel::platform
