// The demo engine against a real channel socket, its status file and the
// host program under real bun, with and without a display.

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.hpp"
#include "integration/instance/test_support.hpp"
#include "support/process_guard.hpp"
#include "support/temp_folder.hpp"

// Last: Xlib defines macros (None, Bool) that clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orbel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ProcessGuard;
using testing::TempFolder;
using testing_support::read_text;

// The same bun installs the demo application's packages here and is handed to the engine in
// PELORA_TESK_BUN to run the host.
const fs::path kBun = fs::path(ORBEL_SOURCE_DIR) / "build" / "tools" / "bun";
const fs::path kPayload = fs::path(ORBEL_BINARY_DIR) / "payload";

// The demo application cloned from a payload's bundle with its packages.
fs::path install_tree(const fs::path& folder, const std::string& payload) {
  const fs::path app = folder / "app";
  // bun's package cache lies in the test's folder, not in the user's home.
  const std::string line = "GIT_CONFIG_GLOBAL=/dev/null git clone -q --branch private-edition '" +
                           (kPayload / payload / "Orbel.bundle").string() + "' '" + app.string() + "' && cd '" +
                           app.string() + "' && BUN_INSTALL_CACHE_DIR='" + (folder / "bun-cache").string() +
                           "' '" + kBun.string() + "' install --frozen-lockfile >/dev/null 2>&1";
  // The shell line gives 0 only when the clone, the cd and the install all succeed, since they are
  // joined by &&. Bun's own output is thrown away, so the failure text shows the whole line, ready
  // to be run by hand. Paths stand in single quotes and so must not hold one themselves.
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
  return app;
}

// The launcher's side of the channel: it listens on a Unix socket, takes one engine and reads its
// messages as one JSON object a line. It must be constructed before start_engine, which passes its
// path on, and accept_engine must succeed before next, until or send is used.
class Launcher {
 public:
  explicit Launcher(const fs::path& folder) : socket_path_(folder / "engine.sock") {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is never written, so the name stays terminated.
    // The folder's path must be short enough for sun_path, or the bound name would differ from the
    // one the engine is given.
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts in the constructor, so an engine that connects before accept_engine is
    // called waits in the queue and is not refused.
    EXPECT_EQ(::listen(listener_, 4), 0);
  }
  ~Launcher() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  const fs::path& socket_path() const { return socket_path_; }
  bool accept_engine() {
    pollfd p{listener_, POLLIN, 0};
    // An engine that never connects fails the test after 60 seconds instead of hanging it.
    if (::poll(&p, 1, 60000) != 1) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // The next message, or none at the end of the connection or after a minute.
  std::optional<Json> next() {
    for (;;) {
      // Buffered bytes are served before the socket is read, because one read may bring several
      // messages. If "A\nB\nC" arrives, this call returns A, the next returns B without reading,
      // and C waits in pending_ for its newline.
      std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return Json::parse(line);
      }
      pollfd p{conn_, POLLIN, 0};
      // The minute runs anew for each wait, so it limits the silence between bytes and not the
      // time for a whole message.
      if (::poll(&p, 1, 60000) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(conn_, buf, sizeof buf);
      // Both the end of the connection (0) and a read error (-1) end the stream; a last line
      // without its newline is not returned.
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Messages up to and including the first with this op.
  std::vector<Json> until(const std::string& op) {
    std::vector<Json> seen;
    // Also ends when next() has nothing more, so the result may lack the wanted op. Callers check
    // the last entry or compare the whole list.
    while (auto m = next()) {
      seen.push_back(*m);
      if ((*m)["op"] == op) break;
    }
    return seen;
  }
  // The caller supplies the closing newline. A failed ASSERT here leaves only this function, and
  // the test itself goes on.
  void send(const std::string& line) { ASSERT_EQ(::write(conn_, line.data(), line.size()), static_cast<ssize_t>(line.size())); }

 private:
  fs::path socket_path_;
  int listener_ = -1;
  int conn_ = -1;
  std::string pending_;
};

// Starts the engine with an environment built from nothing, so no variable of the test's own
// reaches it unless it is named here. The spawn generation 3 must agree with what the tests expect
// in the status file.
ProcessGuard start_engine(const fs::path& folder, const fs::path& app, const Launcher& launcher, bool display) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + folder.string(),
      "PELORA_LAUNCHER_PIPE=" + launcher.socket_path().string(),
      "PELORA_LAUNCHER_STATUS_FILE=" + (folder / "start-1-3.json").string(),
      "PELORA_LAUNCHER_SPAWN_GEN=3",
      "PELORA_TESK_BUN=" + kBun.string(),
      "PELORA_TESK_ROOT=" + (app / "packages" / "desktop-tesk").string(),
  };
  // Without `display` the variable is left out even when the test itself runs under an X server;
  // this is what makes a run headless.
  if (display && std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + std::getenv("DISPLAY"));
  if (display && std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + std::getenv("XAUTHORITY"));
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, which therefore must not change or grow between
  // here and the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = DEMO_ENGINE_EXE;
  const std::string out = (folder / "engine.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1: standard error then shares the same file, and engine.out
  // holds both streams for host_pid and the crash test.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno, so 0 is the
  // only success.
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return ProcessGuard::child(pid);
}

// Makes messages easy to compare as a list: a startup message with the phase "ready" becomes
// "startup ready", any other just its op. Each message must have an op, and each startup message a
// phase.
std::vector<std::string> ops(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["op"] == "startup" ? "startup " + m["phase"].get<std::string>() : m["op"].get<std::string>());
  return out;
}

// The host's pid, from the line it printed through the engine.
std::optional<pid_t> host_pid(const fs::path& folder) {
  const std::string out = read_text(folder / "engine.out");
  auto at = out.find(", pid ");
  if (at == std::string::npos) return std::nullopt;
  // The searched text is six characters long, so at + 6 is the first digit; stol stops at the
  // first character that is no digit.
  return static_cast<pid_t>(std::stol(out.substr(at + 6)));
}

bool alive(pid_t pid) {
  // Reaped while it is read: gone.
  const std::string text = read_file_bytes("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The name in parentheses may itself hold spaces or parentheses, so the last one counts. In "412
  // (a) b) S 1" the state letter S stands two characters after it. A zombie, Z, has ended and only
  // waits to be reaped, so it counts as gone.
  auto close = text.rfind(')');
  return !text.empty() && close != std::string::npos && text[close + 2] != 'Z';
}

TEST(DemoEngine, HeadlessReadyFocusAndQuit) {
  TempFolder folder("demo");
  const fs::path app = install_tree(folder.path(), "default");
  Launcher launcher(folder.path());
  ProcessGuard engine = start_engine(folder.path(), app, launcher, false);
  ASSERT_TRUE(launcher.accept_engine());
  // Without a display there is no window-painted phase between the two startup messages.
  EXPECT_EQ(ops(launcher.until("ready")), (std::vector<std::string>{"startup host-connected", "startup ready", "ready"}));
  auto status = Json::parse(read_text(folder / "start-1-3.json"));
  EXPECT_EQ(status["phase"], "ready");
  EXPECT_EQ(status["spawnGen"], 3);
  EXPECT_EQ(status["pid"], engine.pid());
  // Ready follows the host's first line; its pid comes a line later.
  std::optional<pid_t> host;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(host = host_pid(folder.path())) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(host);
  EXPECT_TRUE(alive(*host));

  // The newline is a separate ordinary literal, joined on by the compiler; inside the raw string
  // it would be a backslash and an n.
  launcher.send(R"({"op":"focus","url":"pelora://open"})" "\n");
  EXPECT_EQ(ops(launcher.until("focused")), std::vector<std::string>{"focused"});
  launcher.send(R"({"op":"sign-result","id":1,"ok":false,"error":"no"})" "\n");
  launcher.send(R"({"op":"quit"})" "\n");
  auto exiting = launcher.until("exiting");
  ASSERT_FALSE(exiting.empty());
  // The whole object is compared, so an additional or missing field fails as well.
  EXPECT_EQ(exiting.back(), Json::parse(R"({"op":"exiting","code":0,"expected":true})"));
  auto end = engine.wait();
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0);
  EXPECT_FALSE(alive(*host)) << "the host ends with the engine";
}

// The window the engine opened, by its class.
std::optional<Window> find_demo_window(Display* display) {
  // Looks only at direct children of the root window. A window manager that puts windows into
  // frames of its own would hide the engine's window from this search.
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XClassHint hint{};
    if (XGetClassHint(display, children[i], &hint)) {
      if (std::string(hint.res_class) == "PeloraDemo") found = children[i];
      // Xlib allocates both strings for the caller, so they are freed for each window looked at,
      // whether it matched or not.
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  return found;
}

TEST(DemoEngine, ClosingItsWindowEndsItWithExitingAndZero) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no display; scripts/test runs the tests under a virtual X server";
  TempFolder folder("demo");
  const fs::path app = install_tree(folder.path(), "default");
  Launcher launcher(folder.path());
  ProcessGuard engine = start_engine(folder.path(), app, launcher, true);
  ASSERT_TRUE(launcher.accept_engine());
  const auto seen = ops(launcher.until("ready"));
  EXPECT_EQ(seen, (std::vector<std::string>{"startup host-connected", "startup window-painted", "startup ready", "ready"}));

  auto window = find_demo_window(display);
  ASSERT_TRUE(window);
  XEvent close{};
  // The message a window manager sends when the user closes a window: type WM_PROTOCOLS, with the
  // WM_DELETE_WINDOW atom as the first of its 32-bit values.
  close.xclient.type = ClientMessage;
  close.xclient.window = *window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  // With an empty event mask the X server delivers the event to the client that created the
  // window, here the engine.
  XSendEvent(display, *window, False, NoEventMask, &close);
  // Xlib buffers requests, and the test next waits on the socket and not on this connection;
  // unflushed, the event might never leave.
  XFlush(display);
  auto exiting = launcher.until("exiting");
  ASSERT_FALSE(exiting.empty());
  EXPECT_EQ(exiting.back()["code"], 0);
  auto end = engine.wait();
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0);
  XCloseDisplay(display);
}

TEST(DemoEngine, ThePayloadVariantCrashesBeforeReady) {
  TempFolder folder("demo");
  const fs::path app = install_tree(folder.path(), "crash_before_ready");
  Launcher launcher(folder.path());
  ProcessGuard engine = start_engine(folder.path(), app, launcher, false);
  ASSERT_TRUE(launcher.accept_engine());
  // Ready never comes, so until() returns because the connection ends, with the one message sent
  // before the crash.
  EXPECT_EQ(ops(launcher.until("ready")), std::vector<std::string>{"startup host-connected"});
  auto end = engine.wait();
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFSIGNALED(*end) && WTERMSIG(*end) == SIGABRT);
  EXPECT_NE(read_text(folder / "engine.out").find("demo engine: told to crash before it is ready"), std::string::npos);
}

}  // namespace
}  // namespace orbel
