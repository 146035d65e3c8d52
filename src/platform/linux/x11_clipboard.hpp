#pragma once
// The launcher window's clipboard: the window owns CLIPBOARD while it offers
// a text, answers the requests of programs that paste it (TARGETS, MULTIPLE,
// UTF8_STRING, STRING, TEXT), and at the end hands the text to the desktop's
// clipboard manager (SAVE_TARGETS) so it outlives the process.

#include <X11/Xlib.h>

#include <functional>
#include <string>

namespace orbel::platform {

class X11Clipboard {
 public:
  // `lost` is the window's flag for a connection that is gone for good.
  X11Clipboard(Display* dpy, Window window, const bool& lost);

  // Owns the clipboard with `text` as of `time`; false when the window could
  // not own it.
  bool offer(std::string text, Time time);

  // Hands the text to the clipboard manager, when one runs and the window
  // still owns the clipboard; waits a bounded time for its answer. Every
  // other event that arrives meanwhile goes to `other`.
  void keep(Time time, const std::function<void(XEvent&)>& other);

  // A program asks for the clipboard in a form.
  void answer(const XSelectionRequestEvent& request);
  // Another program owns the clipboard now.
  void cleared(const XSelectionClearEvent& clear);

 private:
  bool convert(Window requestor, Atom target, Atom property);
  bool convert_each(Window requestor, Atom pairs);

  Display* dpy_;
  Window window_;
  const bool& lost_;
  Atom clipboard_atom_;
  Atom targets_;
  Atom multiple_;
  Atom utf8_;
  Atom text_;
  std::string text_offered_;
};

}  // namespace orbel::platform
