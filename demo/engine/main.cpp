// The demo application's engine: the program the launcher starts as
// `pelora-engine`. It speaks the launcher's channel and status file for real,
// runs the application's host program with bun as its own child, and shows
// what the host printed in a small X11 window when a display exists.
//
// Lifecycle: connect to the channel, report "host-connected", start the host,
// paint the window ("window-painted"), and report "ready" once the host has
// printed its first line. A quit line, SIGTERM/SIGINT or the window being
// closed ends the engine with an "exiting" message and code 0.
//
// `demo-engine.json` in the host's package folder may ask for a failure:
// {"crashBeforeReady": true} makes the engine print a line and abort after
// connecting, before it is ready.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// A single thread waits in one poll loop on four descriptors: a signalfd, the launcher's socket,
// the host's output pipe and the X connection. What arrives there moves the flags painted,
// host_spoke and ready in main, and each step forward is told twice, through write_status and
// through Channel. A closed channel, an ended host output or a missing display is held as
// descriptor -1, which poll skips, so the loop needs no special cases for them. Once Host::start
// has succeeded, Host::stop has to run before main returns, because it is what reaps the child.
extern char** environ;

namespace {

using Json = nlohmann::json;

constexpr std::size_t kShownLines = 8;
constexpr int kHostEndWaitMs = 2000;
// Together with the pause this gives the launcher's socket about one second to start accepting: 50
// tries of 20 ms each.
constexpr int kConnectTries = 50;
constexpr int kConnectPauseMs = 20;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// std::endl flushes every line, so the text is already out when crash_before_ready aborts right
// after it.
void say(const std::string& text) {
  std::cout << "demo engine: " << text << std::endl;
}

std::string utc_now_text() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[96];
  // Integer division cuts nanoseconds down to whole milliseconds: 987654321 becomes 987, and %03ld
  // keeps leading zeros, so 5 ms prints as 005.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

// write may accept fewer bytes than asked, so the loop resumes at `done`. On false, some of the
// bytes may already have been sent.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The launcher's channel: one JSON object per line in each direction.
class Channel {
 public:
  bool connect_to(const std::string& path) {
    // The path must leave room for its terminating NUL: sun_path holds 108 bytes on Linux, so 107
    // is the longest accepted. The zeroed addr below supplies the NUL that memcpy does not copy.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
      // Each try gets a fresh socket, and the one that failed is closed before the pause, so
      // retries do not pile up descriptors.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), path.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
        return true;
      }
      ::close(fd);
      ::usleep(kConnectPauseMs * 1000);
    }
    return false;
  }
  int fd() const { return fd_; }
  void send(const Json& message) {
    // Without a connection this does nothing, so callers need not check. A failed write may have
    // left half a line on the stream, which the next message would run into, so the channel is
    // closed instead.
    if (fd_ >= 0 && !write_all(fd_, message.dump() + "\n")) close();
  }
  // Reads what is there; false once the launcher's side has closed.
  bool read_lines(std::vector<std::string>& lines) {
    // One read per call is enough: poll reports the descriptor again while bytes remain.
    char buf[8192];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      close();
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // A read can end in the middle of a line or carry several. With `{"op":"fo` pending, the next
    // read of `cus"}` and a newline completes one message; whatever follows the last newline waits
    // in pending_.
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      pending_.erase(0, nl + 1);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second close harmless, turns send into a no-op and takes the channel out of
    // main's poll set.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The status file the launcher reads once a second; replaced whole each time.
void write_status(const std::string& path, const std::string& phase) {
  if (path.empty()) return;
  Json status = {{"pid", static_cast<unsigned>(::getpid())}, {"phase", phase}, {"at", utc_now_text()}};
  std::string gen = env_text("PELORA_LAUNCHER_SPAWN_GEN");
  // The generation is passed on only when it is all digits, since stoull would throw on text
  // without a leading number.
  if (!gen.empty() && gen.find_first_not_of("0123456789") == std::string::npos) {
    status["spawnGen"] = std::stoull(gen);
  }
  // The temporary sits beside the target so that rename stays within one file system and swaps the
  // file in atomically; a reader sees the old status or the new one, not a half-written one.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before it is
    // renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << status.dump();
    if (!out) return;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// The host program under bun, with its standard input held by us so that it
// ends when this engine does.
struct Host {
  pid_t pid = -1;
  int in_fd = -1;   // its standard input (ours to close)
  int out_fd = -1;  // its standard output and error
  std::string pending;

  bool start(const std::string& bun, const std::string& root, std::string& error) {
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC matters most for in_pipe[1]: if the child inherited that write end, it would hold
    // its own input open and never see it end.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return error = std::strerror(errno), false;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      error = std::strerror(errno);
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears the close-on-exec flag on the copies, so the child starts with descriptors 0, 1
    // and 2 while the original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    // The relative script path below is resolved from this folder.
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::string script = "host/main.tsx";
    std::vector<char*> argv{const_cast<char*>(bun.c_str()), script.data(), nullptr};
    int rc = ::posix_spawn(&pid, bun.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent gives up the child's two ends whether or not the spawn worked. While it still
    // held out_pipe[1], reading out_fd would not reach end of file after the host had ended.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_fd = in_pipe[1];
    out_fd = out_pipe[0];
    if (rc != 0) {
      // posix_spawn returns its error number instead of setting errno. The pid is unspecified
      // after a failure, so it is reset to keep stop from acting on it.
      error = std::strerror(rc);
      pid = -1;
      return false;
    }
    return true;
  }

  // New complete lines; false at the end of its output.
  bool read_lines(std::vector<std::string>& lines) {
    char buf[4096];
    ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      // Unlike Channel, the host's last words count even without a newline: "abc" followed by end
      // of file is delivered as the line "abc".
      if (!pending.empty()) lines.push_back(std::move(pending));
      pending.clear();
      ::close(out_fd);
      out_fd = -1;
      return false;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    return true;
  }

  // Closes its input, gives it a moment to end, then kills it; always reaps.
  void stop() {
    // End of input is the host's request to finish. It also happens when the engine dies abruptly,
    // because the kernel then closes this descriptor.
    if (in_fd >= 0) ::close(in_fd);
    in_fd = -1;
    // This guard keeps kill below from ever getting -1, which would signal every process the user
    // may signal. It also makes a repeated stop harmless.
    if (pid <= 0) return;
    for (int waited = 0; waited < kHostEndWaitMs; waited += 10) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      // waitpid gives 0 while the host still runs. An error other than EINTR means there is no
      // child left to wait for, so the wait ends as well. The loop checks up to 200 times, 10 ms
      // apart.
      if (r == pid || (r < 0 && errno != EINTR)) {
        pid = -1;
        return;
      }
      ::usleep(10 * 1000);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

// A small window that lists what the host printed and what the launcher sent.
class DemoWindow {
 public:
  bool open() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 460, 200, 1,
                                  BlackPixel(display_, screen), WhitePixel(display_, screen));
    XStoreName(display_, window_, "Orbel demo");
    XClassHint hint{const_cast<char*>("pelora-engine"), const_cast<char*>("PeloraDemo")};
    XSetClassHint(display_, window_, &hint);
    // Taking part in this protocol makes the window manager send a message when the user closes
    // the window, rather than cutting the X connection.
    delete_atom_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display_, window_, &delete_atom_, 1);
    XSelectInput(display_, window_, ExposureMask | StructureNotifyMask);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc_, BlackPixel(display_, screen));
    XMapWindow(display_, window_);
    // Xlib buffers requests, and main goes on to block in poll, so whatever must appear on the
    // screen is flushed explicitly.
    XFlush(display_);
    return true;
  }
  ~DemoWindow() {
    if (!display_) return;
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool is_open() const { return display_ != nullptr; }
  int fd() const { return display_ ? ConnectionNumber(display_) : -1; }

  struct Events {
    bool painted = false;
    bool closed = false;
  };
  // Drains Xlib's queue and reports what it held. Needs an open display. Any number of repaints
  // and close requests in one batch collapse into the two flags.
  Events handle_events(const std::deque<std::string>& lines) {
    Events ev;
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      // One uncovering may arrive as several Expose events; count tells how many are still to
      // come, so the whole window is redrawn once, at the last.
      if (e.type == Expose && e.xexpose.count == 0) {
        paint(lines);
        ev.painted = true;
      } else if (e.type == ClientMessage &&
                 static_cast<Atom>(e.xclient.data.l[0]) == delete_atom_) {
        ev.closed = true;
      }
    }
    return ev;
  }
  void paint(const std::deque<std::string>& lines) {
    XClearWindow(display_, window_);
    // Baselines start at 24 and step by 18, so the eight lines main keeps end at 150, inside the
    // window's height of 200.
    int y = 24;
    for (const std::string& line : lines) {
      XDrawString(display_, window_, gc_, 12, y, line.data(), static_cast<int>(line.size()));
      y += 18;
    }
    XFlush(display_);
  }
  void raise() {
    XMapRaised(display_, window_);
    XFlush(display_);
  }

 private:
  // Null means no display. The destructor and fd allow for that; handle_events, paint and raise do
  // not, so callers check is_open first.
  Display* display_ = nullptr;
  ::Window window_ = 0;
  GC gc_{};
  Atom delete_atom_ = 0;
};

bool crash_requested(const std::string& tesk_root) {
  std::ifstream in(tesk_root + "/demo-engine.json");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so counts as no request.
  Json config = Json::parse(text.str(), nullptr, false);
  return config.is_object() && config.value("crashBeforeReady", false) == true;
}

[[noreturn]] void crash_before_ready() {
  say("told to crash before it is ready");
  // A core size limit of zero keeps the deliberate abort from leaving a core file behind.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::abort();
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // These signals have to be blocked before signalfd can deliver them; unblocked, SIGTERM and
  // SIGINT would end the process at once, without the exiting message or Host::stop.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);
  int signal_fd = ::signalfd(-1, &ending, SFD_CLOEXEC);

  const std::string status_file = env_text("PELORA_LAUNCHER_STATUS_FILE");
  const std::string bun = env_text("PELORA_TESK_BUN");
  const std::string tesk_root = env_text("PELORA_TESK_ROOT");

  write_status(status_file, "host-connected");
  Channel channel;
  if (channel.connect_to(env_text("PELORA_LAUNCHER_PIPE"))) {
    channel.send({{"op", "startup"}, {"phase", "host-connected"}});
  } else {
    say("no launcher channel; running on the status file alone");
  }

  if (crash_requested(tesk_root)) crash_before_ready();

  // Reports a failure on all three outlets and gives main's exit code. It does not stop the host,
  // so a caller that has started one does that first.
  auto fail = [&](const std::string& reason) {
    say(reason);
    write_status(status_file, "failed");
    channel.send({{"op", "failed"}, {"reason", reason}});
    return 1;
  };
  if (bun.empty() || tesk_root.empty()) return fail("PELORA_TESK_BUN or PELORA_TESK_ROOT is not set");

  Host host;
  std::string error;
  if (!host.start(bun, tesk_root, error)) return fail("bun could not run: " + error);

  std::deque<std::string> shown{"Orbel demo engine, pid " + std::to_string(::getpid())};
  DemoWindow window;
  // Starting as true without a display lets readiness depend on the host's first line alone.
  bool painted = !window.open();  // without a display there is nothing to paint
  if (!window.is_open()) say("no display; running until asked to quit");
  bool host_spoke = false;
  bool ready = false;
  auto show = [&](std::string line) {
    shown.push_back(std::move(line));
    while (shown.size() > kShownLines) shown.pop_front();
    if (window.is_open()) window.paint(shown);
  };

  int exit_code = 0;
  bool running = true;
  while (running) {
    // X events are handled before poll because Xlib may already have read them into its own queue,
    // where the connection's descriptor no longer shows them.
    if (window.is_open()) {
      DemoWindow::Events ev = window.handle_events(shown);
      if (ev.painted && !painted) {
        painted = true;
        write_status(status_file, "window-painted");
        channel.send({{"op", "startup"}, {"phase", "window-painted"}});
      }
      if (ev.closed) {
        say("window closed");
        break;
      }
    }
    // Tested at the top of each pass, so a host line read in the previous pass leads to "ready"
    // before poll blocks again.
    if (!ready && painted && host_spoke) {
      ready = true;
      // The status file first, so it never says less than the channel did.
      write_status(status_file, "ready");
      channel.send({{"op", "startup"}, {"phase", "ready"}});
      channel.send({{"op", "ready"}});
      say("ready");
    }

    // Rebuilt on every pass because the channel and the host's output can turn to -1 in between;
    // poll leaves revents at 0 for such entries.
    pollfd fds[4] = {{signal_fd, POLLIN, 0}, {channel.fd(), POLLIN, 0},
                     {host.out_fd, POLLIN, 0}, {window.fd(), POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      signalfd_siginfo info{};
      // SIGCHLD is read and dropped here: the host's end is noticed through its output pipe, and
      // stop reaps it.
      if (::read(signal_fd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) {
        say("asked to end by signal " + std::to_string(info.ssi_signo));
        break;
      }
    }
    // Any revents bit counts, since poll also reports hang-ups and errors that were not asked for,
    // and the read then finds the end. The engine runs on after the channel closes.
    if (fds[1].revents) {
      std::vector<std::string> lines;
      if (!channel.read_lines(lines)) say("the launcher's channel closed");
      for (const std::string& line : lines) {
        // A line that is not JSON, not an object or has no text "op" ends up with an empty op and
        // is ignored.
        Json message = Json::parse(line, nullptr, false);
        std::string op = message.is_object() && message.contains("op") && message["op"].is_string()
                             ? message["op"].get<std::string>()
                             : std::string();
        if (op == "quit") {
          say("asked to quit");
          running = false;
        } else if (op == "focus") {
          if (window.is_open()) window.raise();
          channel.send({{"op", "focused"}});
          show("focus" + (message.contains("url") ? " " + message["url"].dump() : std::string()));
        } else if (op == "sign-result") {
          bool ok = message.value("ok", false) == true;
          show(ok ? "signed " + message.value("commit", std::string())
                  : "signing refused: " + message.value("error", std::string()));
        }
      }
    }
    if (host.out_fd >= 0 && fds[2].revents) {
      std::vector<std::string> lines;
      bool open = host.read_lines(lines);
      for (std::string& line : lines) {
        // Printed first, because show takes the line over by move.
        std::cout << "host: " << line << std::endl;
        show(std::move(line));
        host_spoke = true;
      }
      // Once ready, the host's end only drops its pipe from the poll set. Before that it is a
      // failure, even when the output ended in an unterminated line that has just set host_spoke,
      // because ready is decided only at the top of the loop.
      if (!open && !ready) {
        host.stop();
        return fail("the host program ended before it was ready");
      }
    }
  }

  // Sent before stop, which can take two seconds or more, so the launcher learns of the exit
  // without that delay.
  channel.send({{"op", "exiting"}, {"code", exit_code}, {"expected", true}});
  host.stop();
  say("exiting");
  return exit_code;
}
