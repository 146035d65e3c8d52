// The refusal dialog on a real X server (an Xvfb of the test's own): it shows
// the refusal under the title "Orbel" with the launcher's icon, and each way
// of closing it lets the launcher end with code 1.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "e2e/entry/orbel_run.hpp"
#include "support/process_guard.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "integration/window/x_server.hpp"

namespace orbel::testing {
namespace {

// A hang guard only: how long to keep looking before calling it a failure.
constexpr auto kWaitLimit = std::chrono::seconds(30);

const char* const kXvfb = "/usr/bin/Xvfb";

class RunningOrbel {
 public:
  RunningOrbel(const OrbelHome& home, const std::string& display, const fs::path& err_file) {
    std::vector<std::string> env = home.env({{"DISPLAY", display}});
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    orbel_ = ProcessGuard::fork([&] {
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      execle(ORBEL_EXE, ORBEL_EXE, "--refused-option", static_cast<char*>(nullptr), envp.data());
      return 127;
    });
  }
  pid_t pid() const { return orbel_.pid(); }
  // The exit code once it ended within the guard; none when it still runs.
  std::optional<int> wait_end() { return orbel_.exit_code(kWaitLimit); }

 private:
  ProcessGuard orbel_;
};

void send_key(Display* dpy, Window w, KeySym sym) {
  XEvent ev{};
  ev.xkey.type = KeyPress;
  ev.xkey.display = dpy;
  ev.xkey.window = w;
  ev.xkey.root = DefaultRootWindow(dpy);
  ev.xkey.keycode = XKeysymToKeycode(dpy, sym);
  ev.xkey.same_screen = True;
  XSendEvent(dpy, w, True, KeyPressMask, &ev);
}

void click_button(Display* dpy, Window dialog) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(dpy, dialog, &root_return, &parent_return, &children, &count);
  ASSERT_EQ(count, 1u) << "the dialog has one button";
  Window button = children[0];
  XFree(children);
  for (int type : {ButtonPress, ButtonRelease}) {
    XEvent ev{};
    ev.xbutton.type = type;
    ev.xbutton.window = button;
    ev.xbutton.root = DefaultRootWindow(dpy);
    ev.xbutton.button = Button1;
    ev.xbutton.x = 5;
    ev.xbutton.y = 5;
    ev.xbutton.same_screen = True;
    XSendEvent(dpy, button, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
  }
}

TEST(RefusalDialog, ShowsTheRefusalAndClosesEveryWay) {
  ASSERT_EQ(access(kXvfb, X_OK), 0) << "no Xvfb on this machine; scripts/setup installs it";
  XServer xvfb("800x600x24");
  ASSERT_FALSE(xvfb.display().empty());
  XClient client(xvfb.display());
  Display* dpy = client.dpy();
  ASSERT_NE(dpy, nullptr);

  enum Way { kEscape, kEnter, kClose, kButton };
  for (Way way : {kEscape, kEnter, kClose, kButton}) {
    OrbelHome home;
    fs::path err = home.dir() / "stderr";
    RunningOrbel orbel(home, xvfb.display(), err);
    Window dialog = 0;
    ASSERT_TRUE(eventually([&] { return (dialog = client.find_viewable_titled("Orbel").value_or(0)) != 0; },
                           kWaitLimit))
        << "way " << way;
    EXPECT_EQ(client.cardinal(dialog, "_NET_WM_PID"), std::optional<long>(orbel.pid()));
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(client.text_property(dialog, XA_WM_CLIENT_MACHINE), std::optional<std::string>(host));
    if (way == kEscape) {
      // The launcher's mark, small and large, on the dialog's frame.
      const std::vector<long> sides = client.icon_sizes(dialog);
      EXPECT_NE(std::find(sides.begin(), sides.end(), 16), sides.end()) << ::testing::PrintToString(sides);
      EXPECT_NE(std::find(sides.begin(), sides.end(), 48), sides.end()) << ::testing::PrintToString(sides);
    }
    switch (way) {
      case kEscape: send_key(dpy, dialog, XK_Escape); break;
      case kEnter: send_key(dpy, dialog, XK_Return); break;
      case kClose: client.ask_to_close(dialog); break;
      case kButton: click_button(dpy, dialog); break;
    }
    XFlush(dpy);
    EXPECT_EQ(orbel.wait_end(), std::optional<int>(1)) << "way " << way;
    EXPECT_EQ(read_text(err), "Open Orbel directly without command-line options.\n");
  }
}

}  // namespace
}  // namespace orbel::testing
