/*
 * Lends one string to other X programs through the CLIPBOARD selection, where the data stays in
 * this process and is written out on request. Taking ownership stores the text; after that a
 * request is converted into a property on the asking window and answered with a notification, and
 * losing ownership drops the text. An empty text means nothing is offered, so requests are
 * refused. The closing hand-over runs its own event loop and needs the caller's callback to route
 * requests and ownership losses back to this object.
 */
#include "platform/linux/x11_clipboard.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include "platform/linux/x11_events.hpp"

namespace orbel::platform {
namespace {

// How long the clipboard manager may take to keep the clipboard at the end.
constexpr std::chrono::milliseconds kClipboardKeepWait{2000};
// Bounds how much of a requestor's list is read: 64 pairs are 128 atoms.
constexpr long kMaxMultiplePairs = 64;

}  // namespace

X11Clipboard::X11Clipboard(Display* dpy, Window window, const bool& lost)
    : dpy_(dpy),
      window_(window),
      lost_(lost),
      clipboard_atom_(XInternAtom(dpy, "CLIPBOARD", False)),
      targets_(XInternAtom(dpy, "TARGETS", False)),
      multiple_(XInternAtom(dpy, "MULTIPLE", False)),
      utf8_(XInternAtom(dpy, "UTF8_STRING", False)),
      text_(XInternAtom(dpy, "TEXT", False)) {}

bool X11Clipboard::offer(std::string text, Time time) {
  if (lost_) return false;
  XSetSelectionOwner(dpy_, clipboard_atom_, window_, time);
  // The server ignores a claim whose time is older than the last ownership change and sends no
  // error, so the owner is read back. The stored text is replaced only after that succeeds.
  if (XGetSelectionOwner(dpy_, clipboard_atom_) != window_) return false;
  text_offered_ = std::move(text);
  return true;
}

void X11Clipboard::keep(Time time, const std::function<void(XEvent&)>& other) {
  if (lost_ || text_offered_.empty() || XGetSelectionOwner(dpy_, clipboard_atom_) != window_) return;
  const Atom manager = XInternAtom(dpy_, "CLIPBOARD_MANAGER", False);
  if (XGetSelectionOwner(dpy_, manager) == None) return;
  // The targets to keep are listed on the window; the manager asks for
  // each of them (by MULTIPLE or one by one), takes the clipboard over,
  // and then answers.
  const Atom listed = XInternAtom(dpy_, "ORBEL_SAVE_TARGETS", False);
  const Atom kept[] = {utf8_, XA_STRING};
  // Xlib takes format 32 data as an array of long, even where long has 64 bits; Atom has that
  // size, so the array can be passed as it is.
  XChangeProperty(dpy_, window_, listed, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(kept),
                  static_cast<int>(std::size(kept)));
  XConvertSelection(dpy_, manager, XInternAtom(dpy_, "SAVE_TARGETS", False), listed, window_, time);
  XFlush(dpy_);
  const auto until = std::chrono::steady_clock::now() + kClipboardKeepWait;
  bool answered = false;
  while (!answered && !lost_) {
    // Events already in Xlib's queue do not make the socket readable, so the queue is emptied
    // before each wait. The manager's own requests for the text arrive here too and reach answer()
    // through `other`.
    while (!answered && !lost_ && XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == SelectionNotify && event.xselection.selection == manager) {
        answered = true;
      } else {
        other(event);
      }
    }
    // The deadline is a fixed point in time, so a stream of unrelated events does not extend a
    // wait.
    if (answered || !await_server(dpy_, until)) break;
  }
  if (!lost_) {
    XDeleteProperty(dpy_, window_, listed);
    XFlush(dpy_);
  }
}

// Writes the clipboard's text as `target` into `property` of `requestor`;
// false for a target the window does not offer.
bool X11Clipboard::convert(Window requestor, Atom target, Atom property) {
  if (target == targets_) {
    const Atom targets[] = {targets_, multiple_, utf8_, XA_STRING, text_};
    XChangeProperty(dpy_, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets), static_cast<int>(std::size(targets)));
    return true;
  }
  if (target != utf8_ && target != XA_STRING && target != text_) return false;
  // Request sizes are counted in 4-byte units, and 1024 bytes are set aside for the request's own
  // fields: a limit of 65,535 units leaves 261,116 bytes of text.
  const long limit = XExtendedMaxRequestSize(dpy_) > 0 ? XExtendedMaxRequestSize(dpy_) : XMaxRequestSize(dpy_);
  const std::size_t max_bytes = static_cast<std::size_t>(limit) * 4 - 1024;
  const std::size_t bytes = std::min(text_offered_.size(), max_bytes);
  XChangeProperty(dpy_, requestor, property, utf8_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text_offered_.data()), static_cast<int>(bytes));
  return true;
}

// MULTIPLE: `pairs` on the requestor lists (target, property) pairs; each
// is converted, and a pair that cannot be gets None for its property.
bool X11Clipboard::convert_each(Window requestor, Atom pairs) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, requestor, pairs, 0, kMaxMultiplePairs * 2, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  std::vector<Atom> list;
  if (format == 32) list.assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + count);
  XFree(data);
  // An odd count cannot be split into pairs, and a property that is not format 32 leaves the list
  // empty; both refuse the whole request.
  if (list.empty() || list.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < list.size(); i += 2) {
    if (list[i + 1] == None || !convert(requestor, list[i], list[i + 1])) list[i + 1] = None;
  }
  XChangeProperty(dpy_, requestor, pairs, type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
  return true;
}

void X11Clipboard::answer(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // None tells the requestor it was refused. A reply goes out in either case, so the requestor is
  // not left waiting.
  reply.property = None;
  if (request.selection == clipboard_atom_ && !text_offered_.empty()) {
    if (request.target == multiple_) {
      if (request.property != None && convert_each(request.requestor, request.property)) {
        reply.property = request.property;
      }
    } else {
      // A requestor from before ICCCM names no property: the target's own.
      const Atom property = request.property != None ? request.property : request.target;
      if (convert(request.requestor, request.target, property)) reply.property = property;
    }
  }
  XSendEvent(dpy_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

void X11Clipboard::cleared(const XSelectionClearEvent& clear) {
  if (clear.selection == clipboard_atom_) text_offered_.clear();
}

}  // namespace orbel::platform
