// The update hold on a real X server: the cover process a launcher starts,
// where its window lies, how it ends, and which processes closing it ends.
// Each test has an X server of its own: the root's children and properties
// (the active window) are what the hold decides by, and another test's
// windows or its clearing of the active window must not reach into them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "platform/draw.hpp"
#include "platform/process.hpp"
#include "support/process_guard.hpp"
#include "support/roles.hpp"
#include "support/temp_folder.hpp"
#include "ui/update_hold.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "integration/window/x_server.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing::ProcessGuard;

constexpr const char* kLimitVariable = "ORBEL_TEST_HOLD_LIMIT_MS";

// The hold process, in a copy of this program started by the tests below:
// its exit code is the hold's.
ORBEL_TEST_ROLE(HoldProcess) {
  const std::vector<std::string> argv = ::testing::internal::GetArgvs();
  std::size_t at = 0;
  while (at < argv.size() && argv[at] != "--hold-window") ++at;
  ASSERT_LT(at + 5, argv.size());
  const HoldWindow args{argv[at + 1], std::stoi(argv[at + 2]), std::stoi(argv[at + 3]), std::stoi(argv[at + 4]),
                        std::stoi(argv[at + 5])};
  const char* limit = std::getenv(kLimitVariable);
  const int code = run_hold_window(args, std::chrono::milliseconds(limit ? std::atoi(limit) : 30000));
  std::fflush(nullptr);
  std::_Exit(code);
}

// A process id no process can have (above the kernel's largest), one per
// test process, for the pretend application's windows.
std::uint32_t fake_app_pid() { return 0x40000000u + platform::current_pid(); }

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

void set_cardinal(Display* dpy, Window w, const char* property, Atom type, unsigned long value) {
  XChangeProperty(dpy, w, XInternAtom(dpy, property, False), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
}

unsigned long cardinal(Display* dpy, Window w, const char* property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0, value = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, property, False), 0, 1, False, XA_CARDINAL, &actual, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    value = *reinterpret_cast<const unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

std::string client_machine(Display* dpy, Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(dpy, w, XA_WM_CLIENT_MACHINE, 0, 256, False, AnyPropertyType, &actual, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 8) {
    value.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return value;
}

struct Cover {
  Window window = 0;
  int x = 0, y = 0, width = 0, height = 0, depth = 0;
  bool override_redirect = false;
  Window above = 0;  // the root's child just over it
  std::string machine;
};

// The mapped window of process `pid` among the root's children.
std::optional<Cover> find_cover(Display* dpy, pid_t pid) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<Cover> found;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (cardinal(dpy, children[i], "_NET_WM_PID") == static_cast<unsigned long>(pid) &&
        XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable) {
      found = Cover{children[i], a.x, a.y, a.width, a.height, a.depth, a.override_redirect != 0,
                    i + 1 < count ? children[i + 1] : 0, client_machine(dpy, children[i])};
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Where `w` lies among the root's children, from the bottom; -1 when not there.
int stack_index(Display* dpy, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int index = -1;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return index;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == w) index = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return index;
}

// Waits until the process's cover is shown (or gone); false when that
// doesn't happen within a generous limit.
bool wait_for_cover(Display* dpy, pid_t pid, bool shown) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (find_cover(dpy, pid).has_value() != shown) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class HoldWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.display().empty());
    if (const char* d = std::getenv("DISPLAY")) saved_display = d;
    // The hold processes inherit it.
    ::setenv("DISPLAY", server.display().c_str(), 1);
    init_log(temp / "launcher.log", false);
    dpy.reset(XOpenDisplay(server.display().c_str()));
    ASSERT_TRUE(dpy);
    // The hold processes' windows come and go while these look at the
    // root's children; Xlib's default would end this program on such an error.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto canvas = platform::ImageCanvas::create(120, 90, 1);
    ASSERT_TRUE(canvas);
    ASSERT_TRUE(canvas->write_png(shot()));
    self = fs::read_symlink("/proc/self/exe");
  }
  void TearDown() override {
    init_log({}, false);
    if (saved_display) {
      ::setenv("DISPLAY", saved_display->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  std::string log() const {
    std::ifstream in(temp / "launcher.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The log's lines without their times.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  fs::path shot() const { return temp / "shot.png"; }

  // A client window of the pretend application.
  Window app_window(int x, int y, int w, int h, std::uint32_t pid) {
    const Window win = XCreateSimpleWindow(dpy.get(), DefaultRootWindow(dpy.get()), x, y, static_cast<unsigned>(w),
                                           static_cast<unsigned>(h), 0, 0, 0xFFFFFF);
    set_cardinal(dpy.get(), win, "_NET_WM_PID", XA_CARDINAL, pid);
    XMapWindow(dpy.get(), win);
    XSync(dpy.get(), False);
    windows.push_back(win);
    return win;
  }

  HoldSettings settings(const std::string& limit_ms) const {
    testing::RoleCommand role = testing::role_command("HoldProcess", {std::string(kLimitVariable) + "=" + limit_ms});
    HoldSettings s;
    s.executable = self;
    s.leading_args = {role.args.begin() + 1, role.args.end()};
    s.environment = role.env;
    s.app_pids = [] { return std::vector<std::uint32_t>{fake_app_pid()}; };
    return s;
  }

  // Starts the hold process directly, as a launcher with `env` would.
  ProcessGuard start_hold(int width, const std::vector<std::string>& env) {
    testing::RoleCommand role = testing::role_command("HoldProcess", env);
    for (const char* arg : {"--hold-window", "", "30", "40", "", "200"}) role.args.emplace_back(arg);
    role.args[3] = shot().string();
    role.args[6] = std::to_string(width);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(role.args[0].c_str(), role.argv().data(), role.envp().data());
      ::_exit(127);
    }
    return ProcessGuard::child(pid);
  }

  ~HoldWindowX11() override {
    if (!dpy) return;
    for (Window w : windows) XDestroyWindow(dpy.get(), w);
    XDeleteProperty(dpy.get(), DefaultRootWindow(dpy.get()), XInternAtom(dpy.get(), "_NET_ACTIVE_WINDOW", False));
    XSync(dpy.get(), False);
  }

  testing::XServer server;  // first: it outlives every connection to it
  std::optional<std::string> saved_display;
  testing::TempFolder temp{"hold-x11"};
  std::unique_ptr<Display, DisplayCloser> dpy;
  std::vector<Window> windows;
  fs::path self;
};

TEST_F(HoldWindowX11, TheCoverLiesOnTheChosenWindowAndEndsWhenClosed) {
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    const std::size_t from = log().size();
    app_window(0, 0, 400, 300, fake_app_pid());
    const Window chosen = app_window(100, 50, 800, 600, fake_app_pid());
    app_window(300, 60, 790, 590, fake_app_pid() + 1);  // the right size, another program
    if (foreground) {
      set_cardinal(dpy.get(), DefaultRootWindow(dpy.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW, chosen);
      XSync(dpy.get(), False);
    }
    const Json description = {{"image", shot().string()}, {"frame", {{"width", 790}, {"height", 590}}}};
    HoldShown shown = show_update_hold(description, settings("60000"));
    ASSERT_TRUE(shown.shown) << log();
    ProcessGuard guard = ProcessGuard::other(shown.pid);  // ends it should an assertion fail
    EXPECT_NE(log().find(std::string("ui: update hold shown (") + (foreground ? "foreground" : "background") +
                             ", pid " + std::to_string(shown.pid) + ")\n",
                         from),
              std::string::npos)
        << log();
    ASSERT_TRUE(wait_for_cover(dpy.get(), static_cast<pid_t>(shown.pid), true));
    const Cover cover = *find_cover(dpy.get(), static_cast<pid_t>(shown.pid));
    EXPECT_EQ(cover.x, 100);
    EXPECT_EQ(cover.y, 50);
    EXPECT_EQ(cover.width, 800);
    EXPECT_EQ(cover.height, 600);
    EXPECT_EQ(cover.depth, 32);
    EXPECT_TRUE(cover.override_redirect);
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(cover.machine, host) << "the machine beside the pid";
    if (foreground) {
      EXPECT_GT(stack_index(dpy.get(), cover.window), stack_index(dpy.get(), chosen));  // over the application
    } else {
      EXPECT_EQ(cover.above, chosen);  // just under it, for what shows through
    }

    close_update_hold(shown.pid, std::move(shown.process), self);
    EXPECT_NE(log().find("ui: update hold closed\n", from), std::string::npos);
    EXPECT_TRUE(wait_for_cover(dpy.get(), static_cast<pid_t>(shown.pid), false));
    // Reaped with the handle it was closed through: the id names nothing.
    EXPECT_FALSE(platform::is_process_alive(shown.pid));
    for (Window w : windows) XDestroyWindow(dpy.get(), w);
    windows.clear();
    XSync(dpy.get(), False);
  }
}

TEST_F(HoldWindowX11, NoApplicationWindowShowsNothing) {
  app_window(100, 50, 800, 600, fake_app_pid() + 1);
  HoldSettings s = settings("60000");
  const Json description = {{"image", shot().string()}, {"frame", {{"width", 800}, {"height", 600}}}};
  EXPECT_FALSE(show_update_hold(description, s).shown);
  EXPECT_EQ(messages(), std::vector<std::string>{"ui: update hold: Pelora's window wasn't found"});
}

TEST_F(HoldWindowX11, TheHoldProcessEndsAtItsLimitAndWithItsParent) {
  {
    // Exit code 0 comes only after the cover was shown.
    ProcessGuard hold = start_hold(300, {std::string(kLimitVariable) + "=300"});
    EXPECT_EQ(hold.exit_code(), 0);
    EXPECT_FALSE(find_cover(dpy.get(), hold.pid()));
  }
  {
    ProcessGuard parent = ProcessGuard::fork([] {
      ::pause();
      return 0;
    });
    ProcessGuard hold = start_hold(300, {std::string(kLimitVariable) + "=600000",
                                         "PELORA_HOLD_PARENT=" + std::to_string(parent.pid())});
    ASSERT_TRUE(wait_for_cover(dpy.get(), hold.pid(), true));
    EXPECT_TRUE(parent.kill());
    EXPECT_TRUE(parent.wait());
    EXPECT_EQ(hold.exit_code(), 0);
  }
  struct Case {
    const char* name;
    int width;
    std::string variable;
    int code;
  };
  const Case refused[] = {
      {"16385 wide", 16385, "ORBEL_TEST_UNUSED=1", 1},
      {"63 wide", 63, "ORBEL_TEST_UNUSED=1", 1},
      {"capture protection asked for", 300, "PELORA_HOLD_AFFINITY=17", 1},
  };
  for (const Case& c : refused) {
    ProcessGuard hold = start_hold(c.width, {std::string(kLimitVariable) + "=600000", c.variable});
    EXPECT_EQ(hold.exit_code(), c.code) << c.name;
    EXPECT_FALSE(find_cover(dpy.get(), hold.pid())) << c.name;
  }
}

TEST_F(HoldWindowX11, ClosingEndsACopyOfTheLauncherAndLeavesAnotherProgramAlone) {
  ProcessGuard other = ProcessGuard::child([] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }());
  ProcessGuard copy = start_hold(300, {std::string(kLimitVariable) + "=600000"});
  ASSERT_TRUE(wait_for_cover(dpy.get(), copy.pid(), true));

  close_update_hold(static_cast<std::uint32_t>(other.pid()), {}, self);
  EXPECT_EQ(log(), "");
  EXPECT_FALSE(other.wait(std::chrono::milliseconds(0)));

  // Not this launcher's child handle: found by its id and its file.
  close_update_hold(static_cast<std::uint32_t>(copy.pid()), {}, self);
  EXPECT_EQ(messages(), std::vector<std::string>{"ui: update hold closed"});
  const auto code = copy.exit_code();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
}

}  // namespace
}  // namespace orbel
