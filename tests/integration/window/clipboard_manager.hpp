/*
 * Runs a small X client on its own connection and thread, so a test can drive other programs while
 * it answers them. A save spans two events: answer() accepts the request, parks it in pending_ and
 * asks the clipboard's owner for the text, then take() picks up the result when SelectionNotify
 * arrives, claims the clipboard and sends the withheld reply. Later pastes are answered from
 * text_. The constructor uses the connection before the thread starts and the destructor closes it
 * after the join, so Xlib calls on it never overlap.
 */
#pragma once
// A clipboard manager of the test's own, as desktops run one: it owns
// CLIPBOARD_MANAGER; asked to SAVE_TARGETS, it reads the clipboard's text from
// the clipboard's owner (target by target, or in one MULTIPLE request as
// GNOME's does), takes the clipboard over and serves the saved text itself,
// so it can be pasted after its first owner is gone.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break headers included after.
#include "integration/window/x_server.hpp"

namespace orbel::testing {

class ClipboardManager {
 public:
  enum class Reads { kOneByOne, kMultiple };

  ClipboardManager(const std::string& display, Reads reads)
      : dpy_(XOpenDisplay(display.c_str())), reads_(reads), stop_(::eventfd(0, EFD_CLOEXEC)) {
    // Leaves owning_ false and no thread started, so callers should check running() before relying
    // on the manager.
    if (dpy_ == nullptr || stop_ < 0) return;
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    manager_ = atom("CLIPBOARD_MANAGER");
    save_targets_ = atom("SAVE_TARGETS");
    multiple_ = atom("MULTIPLE");
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    saved_ = atom("ORBEL_TEST_SAVED");
    pairs_ = atom("ORBEL_TEST_PAIRS");
    XSetSelectionOwner(dpy_, manager_, window_, CurrentTime);
    // Asking for the owner is how a refused claim shows, since XSetSelectionOwner itself reports
    // none.
    owning_ = XGetSelectionOwner(dpy_, manager_) == window_;
    XSync(dpy_, False);
    if (owning_) thread_ = std::thread([this] { run(); });
  }
  ~ClipboardManager() {
    if (thread_.joinable()) {
      // The write makes stop_ readable, which wakes the poll in run(); the join has to come before
      // the connection and descriptor it uses are closed.
      const std::uint64_t one = 1;
      (void)::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    if (stop_ >= 0) ::close(stop_);
  }
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;

  // Tells whether the claim at construction worked; it isn't updated if another client takes the
  // selection later.
  bool running() const { return owning_; }
  // SAVE_TARGETS requests received, and those that ended with the text saved.
  int asked() const { return asked_.load(); }
  int saved() const { return saved_count_.load(); }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void run() {
    for (;;) {
      // Drain Xlib's queue before polling: events already read from the socket no longer make it
      // readable, so poll could sleep on them. XPending also flushes buffered requests.
      while (XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == SelectionNotify) take(event.xselection);
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  // A property of None tells the requestor that the conversion was refused.
  void reply(const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent out{};
    out.type = SelectionNotify;
    out.requestor = request.requestor;
    out.selection = request.selection;
    out.target = request.target;
    out.time = request.time;
    out.property = property;
    XSendEvent(dpy_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&out));
    XFlush(dpy_);
  }

  void answer(const XSelectionRequestEvent& request) {
    if (request.selection == manager_ && request.target == save_targets_) {
      ++asked_;
      // One save at a time: pending_ holds a single request, so a second one is refused until
      // take() clears the first.
      if (pending_ || XGetSelectionOwner(dpy_, clipboard_) == None) {
        reply(request, None);
        return;
      }
      pending_ = request;
      if (reads_ == Reads::kMultiple) {
        // A MULTIPLE request lists target and property pairs; here one pair asks for UTF8_STRING
        // to be put in saved_. Format 32 data is passed as longs, which Atom matches, and the
        // count is in items, not bytes.
        const Atom pair[2] = {utf8_, saved_};
        XChangeProperty(dpy_, window_, pairs_, atom("ATOM_PAIR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pair), 2);
        XConvertSelection(dpy_, clipboard_, multiple_, pairs_, window_, request.time);
      } else {
        XConvertSelection(dpy_, clipboard_, utf8_, saved_, window_, request.time);
      }
      XFlush(dpy_);
      return;
    }
    Atom property = None;
    if (request.selection == clipboard_ && text_ && request.property != None) {
      if (request.target == utf8_) {
        XChangeProperty(dpy_, request.requestor, request.property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_->data()), static_cast<int>(text_->size()));
        property = request.property;
      } else if (request.target == targets_) {
        const Atom offered[2] = {targets_, utf8_};
        XChangeProperty(dpy_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        property = request.property;
      }
    }
    reply(request, property);
  }

  // A missing property gives nullopt, an empty one an empty string. The length asked for is in
  // 32-bit units, so 1 << 20 allows 4 MiB.
  std::optional<std::string> read(Atom property, bool remove) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(dpy_, window_, property, 0, 1 << 20, remove, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      // Xlib hands 32-bit items out as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      out = std::string(reinterpret_cast<char*>(data), count * unit);
      XFree(data);
    }
    return out;
  }

  void take(const XSelectionEvent& notified) {
    if (!pending_ || notified.selection != clipboard_) return;
    std::optional<std::string> text;
    if (notified.property != None) {
      if (reads_ == Reads::kMultiple) {
        // The owner writes None in place of each property it could not fill.
        const auto pairs = read(pairs_, true);
        if (pairs && pairs->size() == 2 * sizeof(long) &&
            reinterpret_cast<const long*>(pairs->data())[1] == static_cast<long>(saved_)) {
          text = read(saved_, true);
        }
      } else {
        text = read(saved_, true);
      }
    }
    const XSelectionRequestEvent request = *pending_;
    pending_.reset();
    if (!text) {
      reply(request, None);
      return;
    }
    // Keep the text and claim the clipboard before replying: the requestor may exit as soon as it
    // hears back, and its selection would go with it. The count is raised first too, so a test
    // that has seen the reply also sees the new count.
    text_ = text;
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    ++saved_count_;
    reply(request, request.property != None ? request.property : request.target);
  }

  Display* dpy_;
  Reads reads_;
  int stop_;
  Window window_ = 0;
  Atom clipboard_ = 0, manager_ = 0, save_targets_ = 0, multiple_ = 0, targets_ = 0, utf8_ = 0, saved_ = 0,
       pairs_ = 0;
  bool owning_ = false;
  std::optional<XSelectionRequestEvent> pending_;
  std::optional<std::string> text_;
  // Atomic because the manager's thread raises the counts while the test's thread reads them.
  std::atomic<int> asked_{0};
  std::atomic<int> saved_count_{0};
  std::thread thread_;
};

}  // namespace orbel::testing
