#pragma once
// A window manager on a test's own X server, so window behaviour is seen as
// a desktop shows it: openbox (permissive, frames and honours requests) or
// metacity (GNOME's kind, with focus-stealing prevention). It keeps every
// file it writes in the test's folder and ends with this object.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/process_guard.hpp"

// Last: Xlib's macros (None, Bool, Status) would break headers included after.
#include "integration/window/x_server.hpp"

namespace orbel::testing {

enum class WindowManagerKind { kOpenbox, kMetacity };

inline const char* window_manager_name(WindowManagerKind kind) {
  return kind == WindowManagerKind::kOpenbox ? "openbox" : "metacity";
}

class WindowManager {
  static constexpr int kTurnsPerRequest = 10;

 public:
  // Starts the manager on `display` with `home` as its home and waits until
  // it manages the screen; check ready().
  WindowManager(const std::string& display, WindowManagerKind kind, const std::filesystem::path& home) {
    const std::string exe = std::string("/usr/bin/") + window_manager_name(kind);
    if (::access(exe.c_str(), X_OK) != 0) return;
    installed_ = true;
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    // Built before the fork: the child of a threaded test only calls
    // async-signal-safe functions.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "DISPLAY=" + display,
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        // No settings daemon, no session bus, no accessibility bus: nothing
        // starts beside the manager, and nothing is written outside `home`.
        "GSETTINGS_BACKEND=memory",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
        "NO_AT_BRIDGE=1",
    };
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int output = ::open((home / "window-manager.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    process_ = ProcessGuard::fork([&] {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (output >= 0) {
        ::dup2(output, 1);
        ::dup2(output, 2);
      }
      ::execle(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr), envp.data());
      return 127;
    });
    if (output >= 0) ::close(output);
    XClient client(display);
    if (client.dpy() == nullptr) return;
    // Named on the root early in its start; answering a request shows it
    // reads its events. One sent while it still starts may go unanswered,
    // so the request is repeated.
    if (!eventually([&] { return client.supporting_wm_check().has_value(); })) return;
    const Window probe = XCreateSimpleWindow(client.dpy(), client.root(), 0, 0, 10, 10, 0, 0, 0);
    int turns = 0;
    ready_ = eventually([&] {
      if (turns++ % kTurnsPerRequest == 0) client.request_frame_extents(probe);
      return client.frame_extents(probe).has_value();
    });
    XDestroyWindow(client.dpy(), probe);
    XSync(client.dpy(), False);
  }

  bool installed() const { return installed_; }
  bool ready() const { return ready_; }

 private:
  bool installed_ = false;
  bool ready_ = false;
  ProcessGuard process_;
};

}  // namespace orbel::testing
